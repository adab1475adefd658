// The request envelope: the default fields "Time" and "Status" merged before
// the caller's members, and the crypto-mode body that is posted.
#pragma once

#include "py/ref.hpp"
#include "state/state.hpp"

namespace keltra::transport {

// {"Time": now, "Status": nonce, **param}, or a copy of param alone when it
// has "AdminNote". The caller's dict is never changed; a param that is not a
// mapping raises TypeError.
py::Ref build_request_object(const Names& names, PyObject* param);

// g_softPara.cryptoType == number, read afresh each time.
bool mode_is(PyObject* module, long number);

// The body object: the request itself in mode 1, {"a", "b"} in modes 2 and 3.
py::Ref build_body(PyObject* module, PyObject* request, PyObject* request_key);

}  // namespace keltra::transport
