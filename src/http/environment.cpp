// Test and deployment knobs read from the environment.
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "http/ca_store.hpp"
#include "http/http_exchange.hpp"

namespace keltra::http {

namespace {

std::optional<std::string_view> non_empty_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return std::nullopt;
    }
    return std::string_view(value);
}

// A positive whole number of milliseconds; anything else (sign, blanks,
// trailing text, overflow, zero) is ignored.
std::optional<std::chrono::milliseconds> milliseconds_variable(const char* name) {
    const auto text = non_empty_variable(name);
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
        if (const auto bundle = non_empty_variable(name)) {
            request.ca_bundle = std::string(*bundle);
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
