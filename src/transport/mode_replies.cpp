#include "transport/mode_replies.hpp"

#include <openssl/crypto.h>

#include "state/global.hpp"
#include "transport/host_json.hpp"
#include "transport/reply_result.hpp"

namespace keltra::transport {

namespace {

constexpr char kSignatureFailed[] = "封包签名校验失败，请检查。";

// Compared in constant time when both digests are plain ASCII text; any other
// values are compared as the host compares them.
bool digests_match(PyObject* expected, PyObject* given) {
    if (PyUnicode_CheckExact(expected) && PyUnicode_CheckExact(given) &&
        PyUnicode_IS_ASCII(expected) && PyUnicode_IS_ASCII(given)) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(expected);
        return size == PyUnicode_GET_LENGTH(given) &&
               CRYPTO_memcmp(PyUnicode_DATA(expected), PyUnicode_DATA(given),
                             static_cast<std::size_t>(size)) == 0;
    }
    return py::equals(expected, given);
}

// The crypto helpers are reached through their globals, looked up here at
// each call: the host may rebind them.
py::Ref decrypt_reply(PyObject* module, const Names& names, PyObject* reply_key, PyObject* sealed) {
    py::Ref aes = global(module, names.aes_util);
    py::Ref text = py::call_method(aes.get(), names.aes_cbc_decrypt, reply_key, sealed);
    return json_loads(module, text.get());
}

}  // namespace

// The request key is the key both ends share.
py::Ref signed_reply(PyObject* module, const Names& names, PyObject* reply_object, PyObject* sealed,
                     PyObject* request, PyObject* request_key) {
    py::Ref md5 = global(module, names.md5_encrypt);
    py::Ref signed_text = py::require(PyNumber_Add(sealed, request_key));
    py::Ref digest = py::call(md5.get(), signed_text.get());
    py::Ref expected = py::call_method(digest.get(), names.upper);
    py::Ref given = py::call_method(py::get_item(reply_object, names.b).get(), names.upper);
    if (!digests_match(expected.get(), given.get())) {
        py::Ref message = py::require(PyUnicode_FromString(kSignatureFailed));
        return result_pair(false, message.get());
    }
    py::Ref opened = decrypt_reply(module, names, request_key, sealed);
    return result_pair(echoes_nonce(names, opened.get(), request), opened.get());
}

// The operations of rsa_api_list carry their reply key in "b", made with the
// service's private key; every other reply is under the session key. The
// request key was for the service alone.
py::Ref wrapped_reply(PyObject* module, const Names& names, PyObject* reply_object,
                      PyObject* sealed, PyObject* request, PyObject*) {
    PyObject* api = PyDict_GetItemWithError(request, names.Api);
    if (api == nullptr && PyErr_Occurred()) {
        throw py::PythonError{};
    }
    py::Ref soft_para = global(module, names.g_softPara);
    py::Ref own_key_list = global(module, names.rsa_api_list);
    py::Ref reply_key;
    if (py::contains(own_key_list.get(), api != nullptr ? api : names.empty)) {
        py::Ref open = global(module, names.decrypt_with_public_key);
        py::Ref wrapped = py::get_item(reply_object, names.b);
        py::Ref pem = py::get_attr(soft_para.get(), names.pubKeyStr);
        reply_key = py::call(open.get(), wrapped.get(), pem.get());
    } else {
        reply_key = py::get_attr(soft_para.get(), names.cryptoKeyAes);
    }
    py::Ref opened = decrypt_reply(module, names, reply_key.get(), sealed);
    return result_pair(echoes_nonce(names, opened.get(), request), opened.get());
}

}  // namespace keltra::transport
