/*
 * Each mode function leaves its result in the shared `body` reference, where a later mode finds
 * it. The two sealed modes begin alike, encrypting the request's JSON text under the request key,
 * and differ in "b": a digest over sealed text and key, or the key passed through the RSA helper.
 * fill_envelope then stores both members.
 */
#include "transport/mode_bodies.hpp"

#include "state/global.hpp"
#include "transport/host_json.hpp"

namespace keltra::transport {

namespace {

// The crypto helpers are reached through their globals, looked up here at
// each call: the host may rebind them.
py::Ref encrypt_payload(PyObject* module, const ModuleState& state, PyObject* request,
                        PyObject* request_key) {
    py::Ref text = json_dumps(module, request);
    py::Ref aes = global(module, state.names.aes_util);
    return py::call_method(aes.get(), state.names.aes_cbc_encrypt, request_key, text.get());
}

// A body set by an earlier mode (the request itself in plain mode) is filled
// in place.
void fill_envelope(py::Ref& body, const Names& names, PyObject* a, PyObject* b) {
    if (!body) {
        body = empty_envelope(names);
    }
    // After plain_body the body is the request object, so these stores also change the request
    // that kt_post later hands to judge_reply.
    py::require_status(PyObject_SetItem(body.get(), names.a, a));
    py::require_status(PyObject_SetItem(body.get(), names.b, b));
}

}  // namespace

void plain_body(PyObject*, const ModuleState&, PyObject* request, PyObject*, py::Ref& body) {
    body = py::Ref::borrow(request);
}

void signed_body(PyObject* module, const ModuleState& state, PyObject* request,
                 PyObject* request_key, py::Ref& body) {
    // Sealing must come before the fill: when `body` is the request, the JSON would otherwise
    // include the "a" and "b" stored here.
    py::Ref sealed = encrypt_payload(module, state, request, request_key);
    // Python's own +, sealed text first and key second, the order signed_reply uses for replies.
    py::Ref signed_text = py::require(PyNumber_Add(sealed.get(), request_key));
    py::Ref md5 = global(module, state.names.md5_encrypt);
    py::Ref signature = py::call(md5.get(), signed_text.get());
    fill_envelope(body, state.names, sealed.get(), signature.get());
}

void wrapped_body(PyObject* module, const ModuleState& state, PyObject* request,
                  PyObject* request_key, py::Ref& body) {
    py::Ref sealed = encrypt_payload(module, state, request, request_key);
    py::Ref rsa = global(module, state.names.rsa_util);
    py::Ref wrapped_key = py::call_method(rsa.get(), state.names.encrypt, request_key);
    fill_envelope(body, state.names, sealed.get(), wrapped_key.get());
}

py::Ref empty_envelope(const Names& names) {
    py::Ref body = py::require(PyDict_New());
    py::require_status(PyDict_SetItem(body.get(), names.a, names.empty));
    py::require_status(PyDict_SetItem(body.get(), names.b, names.empty));
    return body;
}

}  // namespace keltra::transport
