#include "transport/reply_checks.hpp"

#include <openssl/crypto.h>

#include <string>

#include "py/text.hpp"
#include "state/globals.hpp"
#include "state/state.hpp"
#include "transport/envelope.hpp"
#include "transport/host_json.hpp"
#include "transport/own_crypto.hpp"

namespace keltra::transport {

namespace {

constexpr char kRequestFailed[] = "请求失败，状态码：";
constexpr char kSignatureFailed[] = "封包签名校验失败，请检查。";

py::Ref result_pair(bool flag, PyObject* value) {
    return py::require(PyTuple_Pack(2, flag ? Py_True : Py_False, value));
}

// reply["Status"] == request["Status"], by value.
bool echoes_nonce(const Names& names, PyObject* reply_object, PyObject* request) {
    py::Ref echoed = get_item(reply_object, names.Status);
    py::Ref nonce = get_item(request, names.Status);
    return equals(echoed.get(), nonce.get());
}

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
    return equals(expected, given);
}

// The crypto helpers are reached through their globals, looked up here at
// each call: the host may rebind them (own_crypto.hpp calls ours directly).
py::Ref decrypt_reply(PyObject* module, const Names& names, PyObject* reply_key, PyObject* sealed) {
    py::Ref aes = global(module, names.aes_util);
    py::Ref text = call_aes_cbc_decrypt(state_of(module), aes.get(), reply_key, sealed);
    return json_loads(module, text.get());
}

// text.upper(); str's own method cannot be replaced, so an ASCII str is
// upper-cased here.
py::Ref upper(const Names& names, PyObject* text) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) {
        return call_method(text, names.upper);
    }
    const auto* from = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    return py::new_ascii_text(static_cast<std::size_t>(size), [&](char* out) {
        for (Py_ssize_t i = 0; i < size; ++i) {
            const unsigned char c = from[i];
            out[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
        }
    });
}

py::Ref signed_reply(PyObject* module, const Names& names, PyObject* reply_object, PyObject* sealed,
                     PyObject* request, PyObject* shared_key) {
    py::Ref md5 = global(module, names.md5_encrypt);
    py::Ref signed_text = py::require(PyNumber_Add(sealed, shared_key));
    py::Ref digest = call_md5_encrypt(state_of(module), md5.get(), signed_text.get());
    py::Ref expected = upper(names, digest.get());
    py::Ref given = upper(names, get_item(reply_object, names.b).get());
    if (!digests_match(expected.get(), given.get())) {
        py::Ref message = py::require(PyUnicode_FromString(kSignatureFailed));
        return result_pair(false, message.get());
    }
    py::Ref opened = decrypt_reply(module, names, shared_key, sealed);
    return result_pair(echoes_nonce(names, opened.get(), request), opened.get());
}

// The operations of rsa_api_list carry their reply key in "b", made with the
// service's private key; every other reply is under the session key.
py::Ref keyed_reply(PyObject* module, const Names& names, PyObject* reply_object, PyObject* sealed,
                    PyObject* request) {
    PyObject* api = PyDict_GetItemWithError(request, names.Api);
    if (api == nullptr && PyErr_Occurred()) {
        throw py::PythonError{};
    }
    py::Ref soft_para = global(module, names.g_softPara);
    py::Ref own_key_list = global(module, names.rsa_api_list);
    py::Ref reply_key;
    if (contains(own_key_list.get(), api != nullptr ? api : names.empty)) {
        py::Ref open = global(module, names.decrypt_with_public_key);
        py::Ref wrapped = get_item(reply_object, names.b);
        py::Ref pem = get_attr(soft_para.get(), names.pubKeyStr);
        reply_key =
            call_decrypt_with_public_key(state_of(module), open.get(), wrapped.get(), pem.get());
    } else {
        reply_key = get_attr(soft_para.get(), names.cryptoKeyAes);
    }
    py::Ref opened = decrypt_reply(module, names, reply_key.get(), sealed);
    return result_pair(echoes_nonce(names, opened.get(), request), opened.get());
}

}  // namespace

py::Ref judge_reply(PyObject* module, const http::Reply& reply, PyObject* request,
                    PyObject* request_key) {
    const Names& names = state_of(module).names;
    if (reply.status != 200) {
        const std::string text = kRequestFailed + std::to_string(reply.status);
        py::Ref message = py::require(PyUnicode_FromStringAndSize(text.data(), std::ssize(text)));
        return result_pair(false, message.get());
    }
    py::Ref body =
        py::require(PyBytes_FromStringAndSize(reply.body.data(), std::ssize(reply.body)));
    py::Ref reply_object = json_loads(module, body.get());
    if (contains(reply_object.get(), names.Status)) {
        return result_pair(echoes_nonce(names, reply_object.get(), request), reply_object.get());
    }
    py::Ref sealed = get_item(reply_object.get(), names.a);
    if (mode_is(module, 2)) {
        return signed_reply(module, names, reply_object.get(), sealed.get(), request, request_key);
    }
    if (mode_is(module, 3)) {
        return keyed_reply(module, names, reply_object.get(), sealed.get(), request);
    }
    // Plain mode has no rule for an "a" reply: it is not a confirmation.
    return result_pair(false, reply_object.get());
}

}  // namespace keltra::transport
