// Exchanges that never produce a reply: refused, timed out, interrupted, or
// a URL that must not be tried.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/http_exchange.hpp"
#include "http_test_support.hpp"
#include "loopback_server.hpp"

namespace {

using namespace std::chrono_literals;
using keltra::http::FailureKind;
using keltra::test::failed_as;
using keltra::test::LoopbackServer;
using keltra::test::post_uninterrupted;
using keltra::test::request_to;

const std::string kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Builds a URL on a port where no server listens, so connecting to it is refused rather than left
// to time out.
std::string refused_url() {
    return "http://127.0.0.1:" + std::to_string(keltra::test::released_port()) + "/";
}

TEST_CASE("http: a refused connection is a Connection failure without secrets in the message") {
    auto request = request_to(refused_url());
    // The header and the body share the prefix s3cr3t, so the single search below covers both.
    request.headers = {{"Authorization", "Bearer s3cr3t-token"}};
    request.body = R"({"password":"s3cr3t-body"})";
    const auto outcome = post_uninterrupted(request);
    CHECK(failed_as(outcome, FailureKind::Connection));
    // `failure` is optional and is read only when present; a missing one has already been caught
    // by the check above.
    if (outcome.failure) {
        CHECK(keltra::test::is_one_line(outcome.failure->message));
        CHECK(outcome.failure->message.find("s3cr3t") == std::string::npos);
    }
}

TEST_CASE("http: a server slower than the total time-out is a Timeout") {
    LoopbackServer server(keltra::test::stalled_response(3s, kOkReply));
    auto request = request_to(server.url());
    // A tenth of the server's stall, so the time-out ends the exchange well before the reply would
    // be sent.
    request.timeouts.total = 300ms;
    const auto outcome = post_uninterrupted(request);
    CHECK(failed_as(outcome, FailureKind::Timeout));
    if (outcome.failure) {
        CHECK(keltra::test::is_one_line(outcome.failure->message));
    }
}

TEST_CASE("http: the interrupt check ends a stalled exchange as Interrupted") {
    LoopbackServer server(keltra::test::stalled_response(3s, kOkReply));
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    // The check returns false until 100 ms have passed, then true. More than one call shows that
    // it is polled while the exchange waits, not asked just once at the start.
    const auto outcome = keltra::http::post(request_to(server.url()), [&] {
        ++calls;
        return std::chrono::steady_clock::now() - start > 100ms;
    });
    CHECK(failed_as(outcome, FailureKind::Interrupted));
    CHECK(calls > 1);
}

TEST_CASE("http: an exception from the interrupt check reaches the caller") {
    // A type local to this test, so only the exception thrown by the check itself can satisfy the
    // expectation; another runtime_error from the exchange would not.
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stop") {}
    };
    auto script = keltra::test::stalled_response(3s, kOkReply);
    LoopbackServer server(script);
    // Handles and the socket must still be released (the sanitizer build sees leaks).
    CHECK_THROWS_AS(keltra::http::post(request_to(server.url()), []() -> bool { throw Stop(); }),
                    Stop);
}

TEST_CASE("http: a URL that is malformed or not http/https is InvalidUrl") {
    // Ports are refused ones: nothing may be reached even if a URL were tried.
    const std::string port = std::to_string(keltra::test::released_port());
    // Port 99999 is above the highest possible 65535, and the bracket of the IPv6 address is never
    // closed. The last entry gives its length, 6, because the string would otherwise end at the
    // zero byte and leave a well-formed URL ending in a slash.
    const std::vector<std::string> urls{
        "ftp://127.0.0.1:" + port + "/file",
        "file:///dev/null",
        "gopher://127.0.0.1:" + port + "/",
        "",
        "not a url",
        "127.0.0.1:" + port + "/no-scheme",
        "http://[::1/",
        "http://127.0.0.1:99999/",
        "http://127.0.0.1:" + port + "/with space",
        std::string("http://127.0.0.1:") + port + std::string("/\0tail", 6),
    };
    // Each URL must give InvalidUrl exactly; a Connection failure would mean that the exchange had
    // got as far as trying the address.
    for (const auto& url : urls) {
        const auto outcome = post_uninterrupted(request_to(url));
        CHECK(failed_as(outcome, FailureKind::InvalidUrl));
        if (outcome.failure) {
            CHECK(keltra::test::is_one_line(outcome.failure->message));
        }
    }
}

}  // namespace
