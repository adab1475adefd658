// The request body of each crypto mode (the rows of crypto_mode.hpp).
#pragma once

#include "py/ref.hpp"
#include "state/state.hpp"

namespace keltra::transport {

// The request object itself.
void plain_body(PyObject* module, const ModuleState& state, PyObject* request,
                PyObject* request_key, py::Ref& body);

// {"a": AES(key, JSON), "b": md5(a + key)}.
void signed_body(PyObject* module, const ModuleState& state, PyObject* request,
                 PyObject* request_key, py::Ref& body);

// {"a": AES(key, JSON), "b": RSA(key)}.
void wrapped_body(PyObject* module, const ModuleState& state, PyObject* request,
                  PyObject* request_key, py::Ref& body);

// {"a": "", "b": ""}, the body until a mode fills it.
py::Ref empty_envelope(const Names& names);

}  // namespace keltra::transport
