// The inputs of the HTTP exchange that come from outside: header text, URLs,
// the time-out variables of the environment, libcurl's error text, and the
// reply's head lines and body.
//
// Each check reads the whole input its own way; the time-out variables take
// the text before and after the first ';'; the body decoder takes a coding
// selector and a piece size from the first two bytes.
#include <curl/curl.h>
#include <zlib.h>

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

#include "base/bytes.hpp"
#include "fuzz_check.hpp"
#include "http/content_decoding.hpp"
#include "http/failure_mapping.hpp"
#include "http/http_exchange.hpp"
#include "http/reply_head.hpp"
#include "http/url_check.hpp"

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

// "A whole number of milliseconds from 1 to 86400000": decimal digits only.
std::optional<std::chrono::milliseconds> milliseconds_in_range(std::string_view text) {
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
    if (count == 0 || count > 86'400'000) {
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
    const auto problem = http::apply_environment(request);
    connect_slot.clear();
    total_slot.clear();

    const bool connect_refused = !connect_text.empty() && !milliseconds_in_range(connect_text);
    const bool total_refused = !total_text.empty() && !milliseconds_in_range(total_text);
    fuzz::require(problem.has_value() == (connect_refused || total_refused),
                  "a malformed time-out is not reported, or a good one is");

    fuzz::require(
        request.timeouts.connect == milliseconds_in_range(connect_text).value_or(kConnectBefore),
        "KELTRA_CONNECT_TIMEOUT_MS is not read as whole milliseconds in range, else ignored");
    fuzz::require(
        request.timeouts.total == milliseconds_in_range(total_text).value_or(kTotalBefore),
        "KELTRA_TOTAL_TIMEOUT_MS is not read as whole milliseconds in range, else ignored");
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

// --- ReplyHead ---------------------------------------------------------------

// The input as lines cut after each LF. The head completes only at a line
// that starts with CR or LF, and what it keeps of Content-Encoding is one line.
void check_reply_head(std::string_view text) {
    http::ReplyHead head;
    bool saw_block_end = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line =
            text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        saw_block_end = saw_block_end || line.front() == '\r' || line.front() == '\n';
        head.add_line(line);
    }
    fuzz::require(!head.complete() || saw_block_end, "ReplyHead completed without a blank line");
    fuzz::require(head.content_encoding().find_first_of("\r\n") == std::string::npos,
                  "ReplyHead kept a line end in Content-Encoding");
}

// --- BodyDecoder --------------------------------------------------------------

constexpr std::size_t kDecodeLimit = 4096;

struct Decoded {
    http::DecodeStatus status = http::DecodeStatus::Ok;
    std::string body;
    std::string problem;
    std::string unfinished;
};

// `wire` fed in pieces of `piece` bytes (0: at once).
Decoded decode(std::string_view encoding, std::string_view wire, std::size_t piece) {
    std::optional<http::BodyDecoder> decoder = http::BodyDecoder::for_encoding(encoding);
    fuzz::require(decoder.has_value(), "BodyDecoder refused a coding it knows");
    Decoded result;
    const std::size_t step = piece == 0 ? std::max<std::size_t>(wire.size(), 1) : piece;
    for (std::size_t at = 0; at < wire.size() && result.status == http::DecodeStatus::Ok;
         at += step) {
        result.status = decoder->feed(wire.substr(at, step), result.body, kDecodeLimit);
        fuzz::require(result.body.size() <= kDecodeLimit, "BodyDecoder passed its limit");
    }
    result.problem = decoder->problem();
    result.unfinished = decoder->unfinished();
    return result;
}

std::string gzip_of(std::string_view text) {
    z_stream stream{};
    fuzz::require(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8,
                               Z_DEFAULT_STRATEGY) == Z_OK,
                  "deflateInit2 failed");
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    fuzz::require(deflate(&stream, Z_FINISH) == Z_STREAM_END, "deflate did not finish");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Input: coding selector, piece size, then the body as it would arrive.
// Decoding gives the same outcome whatever the pieces; the body itself, sent
// as gzip, decodes back to itself, and every strict prefix of that stream is
// unfinished.
void check_body_decoding(ByteView input) {
    constexpr std::array<std::string_view, 4> kEncodings = {"identity", "gzip", "deflate",
                                                            "deflate, gzip"};
    const std::string_view encoding = kEncodings[input.empty() ? 0 : input[0] % kEncodings.size()];
    const std::size_t piece = input.size() < 2 ? 1 : input[1] % 64 + 1;
    const ByteView body_bytes = input.size() < 2 ? ByteView{} : input.subspan(2);
    const std::string_view body(reinterpret_cast<const char*>(body_bytes.data()),
                                body_bytes.size());

    const Decoded whole = decode(encoding, body, 0);
    const Decoded pieces = decode(encoding, body, piece);
    fuzz::require(whole.status == pieces.status, "BodyDecoder's outcome depends on the pieces");
    if (whole.status == http::DecodeStatus::Ok) {
        fuzz::require(whole.body == pieces.body && whole.unfinished == pieces.unfinished,
                      "BodyDecoder's output depends on the pieces");
    } else if (whole.status == http::DecodeStatus::Invalid) {
        fuzz::require(whole.problem == pieces.problem && !whole.problem.empty(),
                      "BodyDecoder's problem depends on the pieces");
    }
    if (encoding == "identity") {
        fuzz::require(whole.status == (body.size() <= kDecodeLimit ? http::DecodeStatus::Ok
                                                                   : http::DecodeStatus::TooLarge),
                      "identity did not pass the body through within the limit");
    }

    const std::string stream = gzip_of(body);
    const Decoded round_trip = decode("gzip", stream, piece);
    if (body.size() <= kDecodeLimit) {
        fuzz::require(round_trip.status == http::DecodeStatus::Ok && round_trip.body == body &&
                          round_trip.unfinished.empty(),
                      "a gzip stream did not decode back to its text");
    } else {
        fuzz::require(round_trip.status == http::DecodeStatus::TooLarge,
                      "a gzip stream over the limit was not refused");
    }
    const std::size_t cut = body.empty() ? 0 : body[0] % stream.size();
    const Decoded prefix = decode("gzip", std::string_view(stream).substr(0, cut), piece);
    fuzz::require(prefix.status == http::DecodeStatus::TooLarge || !prefix.unfinished.empty(),
                  "a strict prefix of a gzip stream counted as whole");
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
    check_reply_head(text);
    check_body_decoding(input);
    return 0;
}
