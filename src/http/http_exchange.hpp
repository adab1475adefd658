// One HTTP POST over libcurl, on a channel that may keep its connection and CA
// store for the next call. Pure C++; the caller may run it without the
// interpreter lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/header_text.hpp"
#include "http/header_name.hpp"

namespace keltra::http {

class Channel;

inline constexpr std::size_t kMaxReplyBytes = 16u * 1024u * 1024u;

struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{30'000};
};

struct Request {
    std::string url;
    // Sent as given, in this order, except Content-Length and
    // Transfer-Encoding: the body's own length goes out. Each name must be an
    // HTTP token (is_token), and neither part may hold CR, LF or NUL
    // (header_is_clean), or the exchange fails before anything is sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Timeouts timeouts;
    // A CA bundle file to verify against instead of the system store.
    std::optional<std::string> ca_bundle;
};

struct Reply {
    long status = 0;
    std::string body;
};

enum class FailureKind {
    Timeout,      // connect or total time-out reached
    Connection,   // refused, reset, cut short, name resolution, TLS, over-size reply
    InvalidUrl,   // malformed URL, or a scheme other than http and https
    Interrupted,  // the interrupt check asked to stop
    Other,
};

struct Failure {
    FailureKind kind;
    std::string message;  // one line, no secrets: libcurl's description
};

// The outcome of one attempt: a completed exchange (any status) or a failure.
struct Outcome {
    std::optional<Reply> reply;
    std::optional<Failure> failure;
};

using keltra::header_is_clean;

// Called every few tens of milliseconds while waiting; returning true ends the
// exchange at once with FailureKind::Interrupted.
using InterruptCheck = std::function<bool()>;

// TLS 1.2 at least, verification (peer and host name) always on; redirects
// are not followed; gzip and deflate replies are decoded. A reply is whole
// only when its head ends with the blank line, and its body is complete by its
// framing and, when encoded, by each stream's own end and checksum. One cut
// short or undecodable, or a body over kMaxReplyBytes once decoded, is a
// Connection failure. Proxies come from the environment as libcurl reads them.
// No header is added beyond what HTTP needs (Host, Content-Length,
// Accept-Encoding); "Expect" is suppressed, and "Content-Type:
// application/json" is added only when none is given.
Outcome post(Channel& channel, const Request& request, const InterruptCheck& interrupted);

// The same on a channel of its own, closed afterwards.
Outcome post(const Request& request, const InterruptCheck& interrupted);

// Process-wide libcurl set-up, once at module start; false on failure.
bool global_init() noexcept;
void global_cleanup() noexcept;

// Reads the deployment knobs from the environment: the CA bundle
// (REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE, SSL_CERT_FILE, first set wins; with
// none set, system_ca_fallback) and the time-out overrides
// KELTRA_CONNECT_TIMEOUT_MS / KELTRA_TOTAL_TIMEOUT_MS, whole milliseconds from
// 1 to 86400000; an empty variable counts as unset. A malformed time-out is
// not applied, and the first one's message (naming the variable and what it
// must be) is returned. Call with the interpreter lock held (the environment
// may change under it).
[[nodiscard]] std::optional<std::string> apply_environment(Request& request);

}  // namespace keltra::http
