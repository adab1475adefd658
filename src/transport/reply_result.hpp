// The result pair of a judged reply, and the nonce echo that confirms one.
#pragma once

#include "py/ref.hpp"
#include "state/state.hpp"

namespace keltra::transport {

// (flag, value).
py::Ref result_pair(bool flag, PyObject* value);

// reply["Status"] == request["Status"], by value.
bool echoes_nonce(const Names& names, PyObject* reply_object, PyObject* request);

}  // namespace keltra::transport
