// The reply side of an exchange: status, JSON, the echo check, and the
// signature check and decryption of the encrypted modes.
#pragma once

#include "http/http_exchange.hpp"
#include "py/ref.hpp"

namespace keltra::transport {

// The result pair for a reply that came back with `reply.status`. Malformed
// replies raise (JSON errors, TypeError, KeyError); nothing is caught here.
py::Ref judge_reply(PyObject* module, const http::Reply& reply, PyObject* request,
                    PyObject* request_key);

}  // namespace keltra::transport
