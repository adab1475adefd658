// The opening of a sealed reply in each crypto mode that has a rule for one
// (the rows of crypto_mode.hpp).
#pragma once

#include "py/ref.hpp"
#include "state/state.hpp"

namespace keltra::transport {

// "b" must be md5(a + request key), compared upper-cased; "a" is opened under
// the request key.
py::Ref signed_reply(PyObject* module, const Names& names, PyObject* reply_object, PyObject* sealed,
                     PyObject* request, PyObject* request_key);

// "a" is opened under the session key, or for the operations of rsa_api_list
// under the key that "b" carries.
py::Ref wrapped_reply(PyObject* module, const Names& names, PyObject* reply_object,
                      PyObject* sealed, PyObject* request, PyObject* request_key);

}  // namespace keltra::transport
