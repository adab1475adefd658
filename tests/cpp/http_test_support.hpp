// Shared set-up for the HTTP exchange tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "http/http_exchange.hpp"

namespace keltra::test {

inline void ensure_curl_ready() {
    static const bool ready = [] {
        const bool ok = http::global_init();
        std::atexit(http::global_cleanup);
        return ok;
    }();
    CHECK(ready);
}

// Generous time-outs: only the time-out test relies on one firing.
inline http::Request request_to(std::string url) {
    http::Request request;
    request.url = std::move(url);
    request.body = R"({"ping":1})";
    request.timeouts.connect = std::chrono::seconds(2);
    request.timeouts.total = std::chrono::seconds(4);
    return request;
}

inline http::Outcome post_uninterrupted(const http::Request& request) {
    ensure_curl_ready();
    return http::post(request, [] { return false; });
}

inline bool failed_as(const http::Outcome& outcome, http::FailureKind kind) {
    return !outcome.reply && outcome.failure && outcome.failure->kind == kind;
}

// Failure messages are single lines that say something.
inline bool is_one_line(const std::string& message) {
    return !message.empty() && message.find_first_of("\r\n") == std::string::npos;
}

}  // namespace keltra::test
