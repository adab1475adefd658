#include "transport/envelope.hpp"

#include <chrono>

#include "crypto/random.hpp"
#include "state/globals.hpp"
#include "transport/host_json.hpp"
#include "transport/own_crypto.hpp"

namespace keltra::transport {

namespace {

constexpr std::uint32_t kNonceLow = 10000;
constexpr std::uint32_t kNonceHigh = 99999;

py::Ref default_fields(const Names& names) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    py::Ref time = py::require(PyLong_FromLongLong(now));
    py::Ref nonce =
        py::require(PyLong_FromUnsignedLong(crypto::random_between(kNonceLow, kNonceHigh)));
    py::Ref fields = py::require(PyDict_New());
    py::require_status(PyDict_SetItem(fields.get(), names.Time, time.get()));
    py::require_status(PyDict_SetItem(fields.get(), names.Status, nonce.get()));
    return fields;
}

// `target.update(source)` as the `{**a, **b}` display does it.
void merge_mapping(PyObject* target, PyObject* source) {
    if (!PyDict_Check(source) && !PyObject_HasAttrString(source, "keys")) {
        py::raise_format(PyExc_TypeError, "'%.100s' object is not a mapping",
                         Py_TYPE(source)->tp_name);
    }
    py::require_status(PyDict_Merge(target, source, 1));
}

// The crypto helpers are reached through their globals, looked up here at
// each call: the host may rebind them (own_crypto.hpp calls ours directly).
py::Ref encrypt_payload(PyObject* module, const ModuleState& state, PyObject* request,
                        PyObject* request_key) {
    py::Ref text = json_dumps(module, request);
    py::Ref aes = global(module, state.names.aes_util);
    return call_aes_cbc_encrypt(state, aes.get(), request_key, text.get());
}

// {"a": "", "b": ""}, the body until a mode fills it.
py::Ref empty_envelope(const Names& names) {
    py::Ref body = py::require(PyDict_New());
    py::require_status(PyDict_SetItem(body.get(), names.a, names.empty));
    py::require_status(PyDict_SetItem(body.get(), names.b, names.empty));
    return body;
}

void fill_envelope(py::Ref& body, const Names& names, PyObject* a, PyObject* b) {
    if (!body) {
        body = empty_envelope(names);
    }
    py::require_status(PyObject_SetItem(body.get(), names.a, a));
    py::require_status(PyObject_SetItem(body.get(), names.b, b));
}

}  // namespace

py::Ref build_request_object(const Names& names, PyObject* param) {
    py::Ref fields = default_fields(names);
    if (contains(param, names.AdminNote)) {
        fields = py::require(PyDict_New());
    }
    merge_mapping(fields.get(), param);
    return fields;
}

bool mode_is(PyObject* module, long number) {
    const Names& names = state_of(module).names;
    py::Ref soft_para = global(module, names.g_softPara);
    py::Ref mode = get_attr(soft_para.get(), names.cryptoType);
    py::Ref wanted = py::require(PyLong_FromLong(number));
    return equals(mode.get(), wanted.get());
}

// Three separate tests, each reading the mode anew. The envelope dict is made
// only when a test needs it (the request itself is the body in mode 1).
py::Ref build_body(PyObject* module, PyObject* request, PyObject* request_key) {
    const ModuleState& state = state_of(module);
    const Names& names = state.names;
    py::Ref body;
    if (mode_is(module, 1)) {
        body = py::Ref::borrow(request);
    }
    if (mode_is(module, 2)) {
        py::Ref sealed = encrypt_payload(module, state, request, request_key);
        py::Ref signed_text = py::require(PyNumber_Add(sealed.get(), request_key));
        py::Ref md5 = global(module, names.md5_encrypt);
        py::Ref signature = call_md5_encrypt(state, md5.get(), signed_text.get());
        fill_envelope(body, names, sealed.get(), signature.get());
    }
    if (mode_is(module, 3)) {
        py::Ref sealed = encrypt_payload(module, state, request, request_key);
        py::Ref rsa = global(module, names.rsa_util);
        py::Ref wrapped_key = call_rsa_encrypt(state, rsa.get(), request_key);
        fill_envelope(body, names, sealed.get(), wrapped_key.get());
    }
    return body ? std::move(body) : empty_envelope(names);
}

}  // namespace keltra::transport
