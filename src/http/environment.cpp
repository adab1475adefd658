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

// The longest time-out a variable may set: one day.
constexpr std::chrono::milliseconds::rep kMostMilliseconds = 86'400'000;
// How much of a refused value its message repeats.
constexpr std::size_t kShownValue = 40;

// The variable's time-out, nothing when it is unset or empty, or a message
// naming the variable and what it must be.
std::optional<std::chrono::milliseconds> milliseconds_variable(
    const char* name, std::optional<std::string>& problem) {
    const auto text = environment_variable(name);
    if (!text) {
        return std::nullopt;
    }
    std::chrono::milliseconds::rep count = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, count);
    if (error != std::errc() || stop != end || count < 1 || count > kMostMilliseconds) {
        if (!problem) {
            problem = std::string(name) + " must be a whole number of milliseconds from 1 to " +
                      std::to_string(kMostMilliseconds) + ", not '" + text->substr(0, kShownValue) +
                      (text->size() > kShownValue ? "...'" : "'");
        }
        return std::nullopt;
    }
    return std::chrono::milliseconds(count);
}

}  // namespace

std::optional<std::string> apply_environment(Request& request) {
    for (const char* name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        if (auto bundle = environment_variable(name)) {
            request.ca_bundle = std::move(*bundle);
            break;
        }
    }
    if (!request.ca_bundle) {
        request.ca_bundle = system_ca_fallback();
    }
    std::optional<std::string> problem;
    if (const auto connect = milliseconds_variable("KELTRA_CONNECT_TIMEOUT_MS", problem)) {
        request.timeouts.connect = *connect;
    }
    if (const auto total = milliseconds_variable("KELTRA_TOTAL_TIMEOUT_MS", problem)) {
        request.timeouts.total = *total;
    }
    return problem;
}

}  // namespace keltra::http
