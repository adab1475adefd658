// Test and deployment knobs read from the environment.
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "http/ca_store.hpp"
#include "http/environment_variable.hpp"
#include "http/http_exchange.hpp"

namespace keltra::http {

namespace {

// A positive whole number of milliseconds; anything else (sign, blanks,
// trailing text, overflow, zero) is ignored.
std::optional<std::chrono::milliseconds> milliseconds_variable(const char* name) {
    const auto text = environment_variable(name);
    if (!text) {
        return std::nullopt;
    }
    std::chrono::milliseconds::rep count = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, count);
    if (error != std::errc() || stop != end || count <= 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(count);
}

}  // namespace

void apply_environment(Request& request) {
    for (const char* name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        if (auto bundle = environment_variable(name)) {
            request.ca_bundle = std::move(*bundle);
            break;
        }
    }
    if (!request.ca_bundle) {
        request.ca_bundle = system_ca_fallback();
    }
    if (const auto connect = milliseconds_variable("KELTRA_CONNECT_TIMEOUT_MS")) {
        request.timeouts.connect = *connect;
    }
    if (const auto total = milliseconds_variable("KELTRA_TOTAL_TIMEOUT_MS")) {
        request.timeouts.total = *total;
    }
}

}  // namespace keltra::http
