// The inputs of the HTTP exchange that come from outside: header text, URLs,
// the time-out variables of the environment, and libcurl's error text.
//
// Each check reads the whole input its own way; the time-out variables take
// the text before and after the first ';'.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "fuzz_check.hpp"
#include "transport/http/failure_mapping.hpp"
#include "transport/http/http_exchange.hpp"
#include "transport/http/url_check.hpp"

namespace {

namespace http = keltra::http;
using keltra::ByteView;
using namespace std::chrono_literals;

// --- header_is_clean -------------------------------------------------------

void check_header(std::string_view text) {
    bool clean = true;
    for (const char ch : text) {
        clean = clean && ch != '\r' && ch != '\n' && ch != '\0';
    }
    fuzz::require(http::header_is_clean(text) == clean,
                  "header_is_clean disagrees with the CR/LF/NUL check");
}

// --- check_url ---------------------------------------------------------------

bool ascii_iequal(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; };
        if (lower(left[i]) != lower(right[i])) {
            return false;
        }
    }
    return true;
}

bool is_web_scheme(std::string_view scheme) {
    return ascii_iequal(scheme, "http") || ascii_iequal(scheme, "https");
}

bool is_refused(const std::optional<http::Failure>& failure) {
    return failure && failure->kind == http::FailureKind::InvalidUrl && !failure->message.empty();
}

// Whatever the text, check_url answers, and it accepts only a URL that names
// http or https, in any case, before its first ':' (it guesses no scheme).
void check_any_url(std::string_view text) {
    const std::optional<http::Failure> failure =
        fuzz::must_return([&] { return http::check_url(std::string(text)); }, "check_url");
    if (failure) {
        fuzz::require(is_refused(failure), "check_url refused without an InvalidUrl message");
        return;
    }
    const std::size_t colon = text.find(':');
    fuzz::require(colon != std::string_view::npos && is_web_scheme(text.substr(0, colon)),
                  "check_url accepted a URL whose scheme is not http or https");
    fuzz::require(text.find('\0') == std::string_view::npos, "check_url accepted a NUL");
}

char alphanumeric(unsigned char byte) {
    constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    return kChars[byte % kChars.size()];
}

std::string percent_encoded(ByteView bytes) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += '%';
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

// A well-formed URL on "host" with the input as its percent-encoded path.
std::string url_with_scheme(std::string_view scheme, ByteView input) {
    std::string host = "h";
    for (std::size_t i = 0; i < input.size() && i < 16; ++i) {
        host += alphanumeric(input[i]);
    }
    return std::string(scheme) + "://" + host + ".example/" + percent_encoded(input);
}

// http or https in the case the input's first bits pick: always accepted.
void check_web_url(ByteView input) {
    const unsigned int bits = input.empty() ? 0 : input[0];
    std::string scheme = bits & 0x80 ? "https" : "http";
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (bits & (1u << i)) {
            scheme[i] = static_cast<char>(scheme[i] - 'a' + 'A');
        }
    }
    const std::string url = url_with_scheme(scheme, input);
    fuzz::require(!http::check_url(url), "check_url refused a well-formed http(s) URL");
}

// Any other scheme, made of the input's bytes: always refused.
void check_other_scheme(ByteView input) {
    constexpr std::string_view kSchemeChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
        "0123456789+-.";
    // Starts with a letter, as a scheme must, and with one no web scheme has.
    std::string scheme = "s";
    for (std::size_t i = 0; i < input.size() && i < 12; ++i) {
        scheme += kSchemeChars[input[i] % kSchemeChars.size()];
    }
    fuzz::require(is_refused(http::check_url(url_with_scheme(scheme, input))),
                  "check_url did not refuse a scheme other than http and https");
}

// --- apply_environment: time-outs -------------------------------------------

// One environment variable set with putenv from a buffer that lives as long as
// the process: setenv would keep a copy of every distinct value it was given.
class EnvironmentSlot {
  public:
    explicit EnvironmentSlot(std::string_view name) : name_(name) {}
    EnvironmentSlot(const EnvironmentSlot&) = delete;
    EnvironmentSlot& operator=(const EnvironmentSlot&) = delete;

    // The value is cut at a NUL and at the buffer's size.
    std::string_view set(std::string_view value) {
        value = value.substr(0, value.find('\0'));
        value = value.substr(0, entry_.size() - name_.size() - 2);
        std::memcpy(entry_.data(), name_.data(), name_.size());
        entry_[name_.size()] = '=';
        std::memcpy(entry_.data() + name_.size() + 1, value.data(), value.size());
        entry_[name_.size() + 1 + value.size()] = '\0';
        putenv(entry_.data());
        return value;
    }
    void clear() { unsetenv(std::string(name_).c_str()); }

  private:
    std::string_view name_;
    std::array<char, 1024> entry_{};
};

// "A positive whole number of milliseconds": decimal digits only, above zero,
// and small enough for the count type.
std::optional<std::chrono::milliseconds> positive_milliseconds(std::string_view text) {
    using Count = std::chrono::milliseconds::rep;
    if (text.empty()) {
        return std::nullopt;
    }
    Count count = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        const int digit = ch - '0';
        if (count > (std::numeric_limits<Count>::max() - digit) / 10) {
            return std::nullopt;
        }
        count = count * 10 + digit;
    }
    if (count == 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(count);
}

void check_timeouts(std::string_view text) {
    static EnvironmentSlot connect_slot("KELTRA_CONNECT_TIMEOUT_MS");
    static EnvironmentSlot total_slot("KELTRA_TOTAL_TIMEOUT_MS");
    const std::size_t split = text.find(';');
    const std::string_view connect_text =
        connect_slot.set(split == std::string_view::npos ? text : text.substr(0, split));
    const std::string_view total_text =
        total_slot.set(split == std::string_view::npos ? "" : text.substr(split + 1));

    // Values no default has, so "ignored" shows as "unchanged".
    constexpr auto kConnectBefore = 4321ms;
    constexpr auto kTotalBefore = 8765ms;
    http::Request request;
    request.timeouts.connect = kConnectBefore;
    request.timeouts.total = kTotalBefore;
    http::apply_environment(request);
    connect_slot.clear();
    total_slot.clear();

    fuzz::require(
        request.timeouts.connect == positive_milliseconds(connect_text).value_or(kConnectBefore),
        "KELTRA_CONNECT_TIMEOUT_MS is not read as a positive integer, else ignored");
    fuzz::require(
        request.timeouts.total == positive_milliseconds(total_text).value_or(kTotalBefore),
        "KELTRA_TOTAL_TIMEOUT_MS is not read as a positive integer, else ignored");
}

// --- failure_message ---------------------------------------------------------

bool is_control(unsigned char ch) {
    return ch < 0x20 || ch == 0x7F;
}

// One line: the source text (the error buffer, else curl_easy_strerror) with
// control characters turned into spaces; at most trailing spaces are dropped.
// Input: the CURLcode byte, then the error buffer's text.
void check_failure_message(ByteView input) {
    const auto code = static_cast<CURLcode>(input.empty() ? 0 : input[0] % CURL_LAST);
    const ByteView buffer_text = input.empty() ? input : input.subspan(1);
    std::array<char, CURL_ERROR_SIZE> buffer{};  // stays NUL-terminated
    if (!buffer_text.empty()) {
        std::memcpy(buffer.data(), buffer_text.data(),
                    std::min(buffer_text.size(), buffer.size() - 1));
    }
    const std::string message = http::failure_message(buffer.data(), code);

    const std::string_view source = buffer[0] != '\0' ? buffer.data() : curl_easy_strerror(code);
    fuzz::require(message.size() <= source.size(), "failure_message is longer than its source");
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char expected = is_control(static_cast<unsigned char>(source[i])) ? ' ' : source[i];
        if (i < message.size()) {
            fuzz::require(message[i] == expected, "failure_message changed a character");
        } else {
            fuzz::require(expected == ' ', "failure_message dropped more than trailing blanks");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_header(text);
    check_any_url(text);
    check_web_url(input);
    check_other_scheme(input);
    check_timeouts(text);
    check_failure_message(input);
    return 0;
}
