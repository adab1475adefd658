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

// The body object of each crypto mode that g_softPara.cryptoType is, read
// afresh for each mode: the request itself in plain mode, {"a", "b"} in the
// sealed ones (crypto_mode.hpp).
py::Ref build_body(PyObject* module, PyObject* request, PyObject* request_key);

}  // namespace keltra::transport
