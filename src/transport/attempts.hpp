// The attempt loop: up to three POSTs of the same body, back to back, each
// failure logged through the module global `logger` with its traceback text.
#pragma once

#include <optional>
#include <string>

#include "http/http_exchange.hpp"
#include "py/ref.hpp"

namespace keltra::transport {

struct AttemptsOutcome {
    std::optional<http::Reply> reply;
    std::string last_failure;  // one line, when no attempt produced a reply
};

inline constexpr int kMaxAttempts = 3;

// `body` is serialised once, on the first attempt that gets that far, and
// the same bytes are sent on every later attempt. Only ordinary exceptions
// count as failed attempts; KeyboardInterrupt and SystemExit propagate.
AttemptsOutcome post_with_retries(PyObject* module, PyObject* body);

}  // namespace keltra::transport
