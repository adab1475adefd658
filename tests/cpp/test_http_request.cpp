// What the exchange puts on the wire, as the loopback server receives it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "http/http_exchange.hpp"
#include "http_test_support.hpp"
#include "loopback_server.hpp"

namespace {

using keltra::http::FailureKind;
using keltra::test::LoopbackServer;
using keltra::test::post_uninterrupted;
using keltra::test::ReceivedRequest;
using keltra::test::request_to;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The Content-Length of 11 counts the bytes of the body {"ok":true}, so the two must change
// together. `Connection: close` tells the client not to expect another exchange on this
// connection.
const std::string kOkReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\n{\"ok\":true}";

// Sends `headers` and `body` to a server answering kOkReply; returns what it read.
ReceivedRequest exchange(const Headers& headers, std::string body = R"({"ping":1})") {
    // Each call starts its own server, so what is read back belongs to this one request. The
    // server has to exist before the request is built, because the URL comes from it.
    LoopbackServer server(keltra::test::fixed_response(kOkReply));
    auto request = request_to(server.url("/api/v1"));
    request.headers = headers;
    request.body = std::move(body);
    const auto outcome = post_uninterrupted(request);
    CHECK(outcome.reply.has_value());
    auto received = server.received();
    CHECK(received.has_value());
    // When nothing was received, the check above has noted it and an empty request is returned, so
    // callers can compare fields without testing for a value first.
    return received.value_or(ReceivedRequest{});
}

// Walks the received headers rather than the wanted ones, so the result is in wire order and a
// header that arrived twice is listed twice. Headers outside `wanted`, such as Host, are dropped.
// Names are compared exactly, including their case.
std::vector<std::string> names_in(const ReceivedRequest& received, const Headers& wanted) {
    std::vector<std::string> names;
    for (const auto& [name, value] : received.headers) {
        for (const auto& [wanted_name, wanted_value] : wanted) {
            if (name == wanted_name) {
                names.push_back(name);
                // Stops at the first match, so a name listed twice in `wanted` still counts once
                // for each received header.
                break;
            }
        }
    }
    return names;
}

TEST_CASE("http: a 200 reply returns status and body; the request carries the headers as given") {
    LoopbackServer server(keltra::test::fixed_response(kOkReply));
    auto request = request_to(server.url("/api/v1"));
    request.headers = {{"User-Agent", "keltra-test/1.0"},
                       {"X-First", "1"},
                       {"Token", ""},
                       {"X-Client-Version", "7.3"},
                       {"X-Last", "z z"}};
    request.body = R"({"login":"ada"})";

    const auto outcome = post_uninterrupted(request);
    CHECK(outcome.reply.has_value());
    CHECK(!outcome.failure.has_value());
    if (outcome.reply) {
        CHECK_EQ(outcome.reply->status, 200L);
        CHECK_EQ(outcome.reply->body, std::string(R"({"ok":true})"));
    }

    const auto received = server.received();
    CHECK(received.has_value());
    if (!received) {
        return;
    }
    CHECK_EQ(received->request_line, std::string("POST /api/v1 HTTP/1.1"));
    CHECK_EQ(received->body, request.body);
    // values() gives a list, so comparing it with a one-element vector checks the value and also
    // that the header came only once. The body here is 15 bytes long.
    CHECK_EQ(received->values("Content-Length"),
             std::vector<std::string>{std::to_string(request.body.size())});
    // The caller's headers arrive in the caller's order, with their values.
    const std::vector<std::string> order{"User-Agent", "X-First", "Token", "X-Client-Version",
                                         "X-Last"};
    CHECK_EQ(names_in(*received, request.headers), order);
    CHECK_EQ(received->values("X-Last"), std::vector<std::string>{"z z"});
    // The empty header is present, with an empty value.
    CHECK_EQ(received->values("Token"), std::vector<std::string>{""});
    // Checks the raw text as well: the name as spelled, at the start of a line and directly
    // followed by a colon. libcurl's own notation for an empty header is "Token;", and that
    // semicolon must not reach the wire.
    CHECK(received->raw.find("\r\nToken:") != std::string::npos);
    // Nothing of libcurl's own beyond what HTTP needs.
    CHECK_EQ(received->values("User-Agent"), std::vector<std::string>{"keltra-test/1.0"});
    CHECK(received->values("Expect").empty());
    CHECK(received->values("Accept").empty());
    CHECK_EQ(received->values("Content-Type"), std::vector<std::string>{"application/json"});
    const auto encodings = received->values("Accept-Encoding");
    CHECK_EQ(encodings.size(), std::size_t{1});
    // Looks for gzip anywhere in the value, so other codings may be listed beside it. The empty()
    // test comes first because front() on an empty vector is undefined.
    CHECK(!encodings.empty() && encodings.front().find("gzip") != std::string::npos);
}

TEST_CASE("http: Content-Type defaults to JSON only when the caller gives none") {
    struct Case {
        Headers headers;
        std::vector<std::string> expected;
    };
    // The last case gives the name in lower case: it must still suppress the default, and a JSON
    // line sent beside it would make the list two long.
    const std::vector<Case> cases{
        {{}, {"application/json"}},
        {{{"X-Other", "1"}}, {"application/json"}},
        {{{"Content-Type", "text/plain; charset=utf-8"}}, {"text/plain; charset=utf-8"}},
        {{{"content-type", "application/x-keltra"}}, {"application/x-keltra"}},
    };
    for (const auto& c : cases) {
        CHECK_EQ(exchange(c.headers).values("Content-Type"), c.expected);
    }
}

TEST_CASE("http: a header with an empty or blank value is sent, empty") {
    // HTTP does not count whitespace around a header value as part of it, so all three inputs read
    // back as "". X-After shows that the header following the blank one still gets through.
    for (const std::string value : {"", " ", " \t "}) {
        const auto received = exchange({{"Token", value}, {"X-After", "a"}});
        CHECK_EQ(received.values("Token"), std::vector<std::string>{""});
        CHECK_EQ(received.values("X-After"), std::vector<std::string>{"a"});
    }
}

TEST_CASE("http: the body arrives byte for byte, without an Expect round trip") {
    // Over 1 MiB libcurl would otherwise ask for "100-continue".
    const std::vector<std::string> bodies{
        "",
        std::string("nul\0inside", 10),
        std::string(2 * 1024 * 1024 + 3, 'b'),
    };
    // The second body is built with an explicit length of 10, since a plain literal would stop at
    // the NUL and leave only "nul". The third is 2097155 bytes, well past the 1 MiB mark.
    for (const auto& body : bodies) {
        const auto received = exchange({}, body);
        CHECK(received.body == body);
        CHECK(received.values("Expect").empty());
    }
}

TEST_CASE("http: a caller's Accept header is the only one sent") {
    const auto received = exchange({{"Accept", "application/json"}});
    CHECK_EQ(received.values("Accept"), std::vector<std::string>{"application/json"});
}

TEST_CASE("http: a caller's Content-Length or Transfer-Encoding never goes out") {
    // The body's own length does, once, so the server reads the request whole.
    const std::string body = R"({"Api":"HeartBeat","Status":12345})";
    // The body is 34 bytes, a length none of the caller's values match, so a forwarded 0, 5 or 20
    // would show up in the comparison below.
    for (const auto& header : Headers{{"Content-Length", "0"},
                                      {"content-length", "5"},
                                      {"CONTENT-LENGTH", "20"},
                                      {"Transfer-Encoding", "chunked"},
                                      {"transfer-encoding", "gzip"}}) {
        const auto received = exchange({{"X-Before", "1"}, header, {"X-After", "2"}}, body);
        CHECK_EQ(received.values("Content-Length"),
                 std::vector<std::string>{std::to_string(body.size())});
        CHECK(received.values("Transfer-Encoding").empty());
        CHECK_EQ(received.body, body);
        // The refused header sits between two ordinary ones; the one after it must survive its
        // removal.
        CHECK_EQ(received.values("X-After"), std::vector<std::string>{"2"});
    }
}

TEST_CASE("http: the connection is closed when the call returns, even if kept alive") {
    // This reply has no `Connection: close`, and HTTP/1.1 connections persist by default, so the
    // client has to do the closing. The Content-Length of 2 lets it finish reading "ok" without
    // waiting for the server to close.
    auto script = keltra::test::fixed_response("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Set before the server is constructed from the script.
    script.wait_for_client_close = true;
    LoopbackServer server(script);
    const auto outcome = post_uninterrupted(request_to(server.url()));
    CHECK(outcome.reply.has_value());
    CHECK(server.client_closed());
}

TEST_CASE("http: a header that cannot be sent as given is refused before anything is sent") {
    // CR, LF or NUL in either part, or a name that is no HTTP token.
    for (const auto& header : Headers{{"X-Bad", "a\r\nInjected: 1"},
                                      {"X-Bad\n", "a"},
                                      {"X-Bad", std::string("a\0b", 3)},
                                      {"Host: evil.example", "x"},
                                      {"X Space", "1"},
                                      {"X-Tab\t", "1"},
                                      {"X-Control\x01", "1"},
                                      {"", "1"}}) {
        // Refused port: had it been sent, this would be a Connection failure.
        auto request =
            request_to("http://127.0.0.1:" + std::to_string(keltra::test::released_port()) + "/");
        request.headers = {header};
        const auto outcome = post_uninterrupted(request);
        // The failure kind tells the two outcomes apart: Other means the header stopped the
        // request, Connection that a connect was tried. The name "Host: evil.example", for one,
        // would otherwise go out as a Host line with the value "evil.example: x".
        CHECK(keltra::test::failed_as(outcome, FailureKind::Other));
    }
}

TEST_CASE("http: header_is_clean rejects CR, LF and NUL anywhere") {
    struct Case {
        std::string text;
        bool clean;
    };
    // Tabs, spaces and bytes above ASCII pass here, though is_token refuses them in a name. The
    // strings holding NUL need explicit lengths: "mid\0dle" without its 7 would shrink to "mid",
    // which is accepted.
    const std::vector<Case> cases{
        {"", true},
        {"application/json", true},
        {"Bearer abc.def-ghi_=", true},
        {"tab\tand space ok", true},
        {"caf\xc3\xa9", true},
        {"\r", false},
        {"\n", false},
        {std::string(1, '\0'), false},
        {"value\r\nInjected: 1", false},
        {"trailing\n", false},
        {std::string("mid\0dle", 7), false},
    };
    for (const auto& c : cases) {
        CHECK_EQ(keltra::http::header_is_clean(c.text), c.clean);
    }
}

TEST_CASE("http: is_token takes the token characters of HTTP and nothing else") {
    struct Case {
        std::string name;
        bool token;
    };
    // Not const, because the delimiter cases are appended below. The bytes 0x7f and 0x80 test both
    // sides of the end of ASCII, and "X\0" needs its length of 2 or it would be the valid name
    // "X".
    std::vector<Case> cases{
        {"Content-Type", true},
        {"X-Custom_1.2", true},
        {"!#$%&'*+-.^_`|~", true},
        {"", false},
        {"Host: evil.example", false},
        {"X Space", false},
        {"X\t", false},
        {"X\x01", false},
        {"X\x7f", false},
        {"X\x80", false},
        {"caf\xc3\xa9", false},
        {std::string("X\0", 2), false},
    };
    // Each delimiter of RFC 9110, inside a name.
    for (const char delimiter : std::string_view(R"("(),/:;<=>?@[\]{})")) {
        // X and Y are token characters themselves, so only the delimiter between them, as in
        // "X(Y", can cause the refusal. Starting from a std::string makes each + a concatenation;
        // a bare literal plus a char would be pointer arithmetic.
        cases.push_back({std::string("X") + delimiter + "Y", false});
    }
    for (const auto& c : cases) {
        CHECK_EQ(keltra::http::is_token(c.name), c.token);
    }
}

}  // namespace
