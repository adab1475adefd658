// How replies come back: any status is a reply, bodies are decoded, and
// broken or over-size bodies are Connection failures.
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/http_exchange.hpp"
#include "http_test_support.hpp"
#include "loopback_server.hpp"

namespace {

using keltra::http::FailureKind;
using keltra::http::kMaxReplyBytes;
using keltra::test::failed_as;
using keltra::test::Framing;
using keltra::test::LoopbackServer;
using keltra::test::post_uninterrupted;
using keltra::test::request_to;

// Runs one exchange against a server that lives only for this call. The outcome is complete before
// the server is destroyed, so callers can use it freely afterwards. The script is taken by value,
// which lets the loops below pass const ones.
keltra::http::Outcome post_to(keltra::test::Script script) {
    LoopbackServer server(std::move(script));
    return post_uninterrupted(request_to(server.url()));
}

TEST_CASE("http: error and redirect statuses are replies; redirects are not followed") {
    // Following the redirect would hit a refused port and fail.
    const std::string elsewhere =
        "http://127.0.0.1:" + std::to_string(keltra::test::released_port()) + "/elsewhere";
    struct Case {
        std::string raw;
        long status;
        std::string body;
    };
    // Clients commonly turn a POST into a GET after a 302 but must repeat it unchanged after a
    // 307, so both kinds are listed. Each Content-Length has to match its body, such as 7 for
    // "missing", or the reply would count as cut short.
    const std::vector<Case> cases{
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing", 404,
         "missing"},
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         500, ""},
        {"HTTP/1.1 302 Found\r\nLocation: " + elsewhere +
             "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved",
         302, "moved"},
        {"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         307, ""},
    };
    for (const auto& c : cases) {
        const auto outcome = post_to(keltra::test::fixed_response(c.raw));
        CHECK(outcome.reply.has_value());
        if (outcome.reply) {
            CHECK_EQ(outcome.reply->status, c.status);
            CHECK_EQ(outcome.reply->body, c.body);
        }
    }
}

// {"greeting": "hello, hello, hello from the loopback server"}, compressed
// once with Python: gzip.compress(text, mtime=0) and zlib.compress(text).
const std::string kPlainText = R"({"greeting": "hello, hello, hello from the loopback server"})";
const unsigned char kGzipText[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x4a, 0x2f,
    0x4a, 0x4d, 0x2d, 0xc9, 0xcc, 0x4b, 0x57, 0xb2, 0x52, 0x50, 0xca, 0x48, 0xcd, 0xc9,
    0xc9, 0xd7, 0x51, 0x40, 0xa6, 0x14, 0xd2, 0x8a, 0xf2, 0x73, 0x15, 0x4a, 0x32, 0x52,
    0x15, 0x72, 0xf2, 0xf3, 0x0b, 0x92, 0x12, 0x93, 0xb3, 0x15, 0x8a, 0x53, 0x8b, 0xca,
    0x52, 0x8b, 0x94, 0x6a, 0x01, 0xa3, 0x09, 0xe9, 0xe6, 0x3c, 0x00, 0x00, 0x00};
const unsigned char kDeflateText[] = {
    0x78, 0x9c, 0xab, 0x56, 0x4a, 0x2f, 0x4a, 0x4d, 0x2d, 0xc9, 0xcc, 0x4b, 0x57, 0xb2, 0x52,
    0x50, 0xca, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x40, 0xa6, 0x14, 0xd2, 0x8a, 0xf2, 0x73,
    0x15, 0x4a, 0x32, 0x52, 0x15, 0x72, 0xf2, 0xf3, 0x0b, 0x92, 0x12, 0x93, 0xb3, 0x15, 0x8a,
    0x53, 0x8b, 0xca, 0x52, 0x8b, 0x94, 0x6a, 0x01, 0x7d, 0x0c, 0x15, 0x5b};

// The array size becomes the string length. Building the string from a bare pointer would stop at
// the first zero byte, and the gzip table holds several.
template <std::size_t N>
std::string bytes(const unsigned char (&data)[N]) {
    return std::string(reinterpret_cast<const char*>(data), N);
}

// The length is that of the body as passed in. A compressed body shortened beforehand is thus
// still a complete HTTP message, and only the decoder can notice that something is missing.
std::string encoded_reply(const std::string& encoding, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + encoding +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// The stream inside kDeflateText without its zlib header and checksum.
std::string bare_deflate() {
    const std::string zlib_stream = bytes(kDeflateText);
    // Skips the 2 header bytes and leaves out the 4 checksum bytes at the end: of the 57 bytes in
    // the table, 51 remain.
    return zlib_stream.substr(2, zlib_stream.size() - 6);
}

// Frames the body as HTTP chunks, each preceded by its size in hex: pieces of 10 bytes are
// announced as "a". The result ends after the zero-size chunk without the closing blank line, so
// the caller must append any trailer lines and that blank line itself.
std::string chunked(const std::string& body, std::size_t size) {
    std::string framed;
    for (std::size_t at = 0; at < body.size(); at += size) {
        const std::string piece = body.substr(at, size);
        char length[16];
        std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
        framed += length + piece + "\r\n";
    }
    return framed + "0\r\n";
}

TEST_CASE("http: gzip and deflate reply bodies are decoded in every framing") {
    const std::string gzip = bytes(kGzipText);
    // The body's end is marked in different ways here: by Content-Length, by the last chunk
    // followed by a trailer, and by closing the connection. In the final row an interim 100 head
    // comes first and must not be taken for the reply.
    const std::vector<std::string> replies{
        encoded_reply("gzip", gzip),
        encoded_reply("deflate", bytes(kDeflateText)),
        encoded_reply("deflate", bare_deflate()),
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunked(gzip, 10) + "X-Trailer: 1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + gzip,
        "HTTP/1.1 100 Continue\r\n\r\n" + encoded_reply("gzip", gzip),
    };
    for (const auto& raw : replies) {
        const auto outcome = post_to(keltra::test::fixed_response(raw));
        CHECK(outcome.reply.has_value());
        if (outcome.reply) {
            CHECK_EQ(outcome.reply->body, kPlainText);
        }
    }
}

TEST_CASE("http: a reply whose head or encoded body is cut short fails, saying so") {
    const std::string gzip = bytes(kGzipText);
    // The first three rows end before the blank line that closes the head. In the others the HTTP
    // framing looks complete, either because the length matches the shortened body or because
    // closing the connection ends it. Taking off 8 bytes removes just the gzip checksum and
    // length, so even fully decoded text must be refused.
    const std::vector<std::string> replies{
        "HTTP/1.1 200 OK\r\n",
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
        encoded_reply("gzip", gzip.substr(0, gzip.size() - 8)),
        encoded_reply("gzip", gzip.substr(0, gzip.size() / 2)),
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzip.substr(0, 30),
    };
    for (const auto& raw : replies) {
        const auto outcome = post_to(keltra::test::fixed_response(raw));
        CHECK(failed_as(outcome, FailureKind::Connection));
        if (outcome.failure) {
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for a prefix.
            CHECK(outcome.failure->message.rfind("reply cut short: ", 0) == 0);
        }
    }
}

TEST_CASE("http: a reply header line over libcurl's limit is named as such") {
    // 204800 bytes, twice the limit named in the message. The long text is tried both in a header
    // field and in the status line, and both must give the same message.
    const std::string long_line(200 * 1024, 'a');
    for (const auto& raw :
         {"HTTP/1.1 200 OK\r\nX-Long: " + long_line + "\r\nContent-Length: 2\r\n\r\nok",
          "HTTP/1.1 200 " + long_line + "\r\nContent-Length: 2\r\n\r\nok"}) {
        const auto outcome = post_to(keltra::test::fixed_response(raw));
        CHECK(failed_as(outcome, FailureKind::Connection));
        if (outcome.failure) {
            CHECK_EQ(outcome.failure->message, std::string("reply header line exceeds 100 KiB"));
        }
    }
}

TEST_CASE("http: a reply cut short or malformed is a Connection failure") {
    // The marker must never leak into the failure message.
    const std::string marker = "k3ltra-reply-marker";
    const std::string ok_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // "zz" is not a hex chunk size. "13" is hex for 19, exactly the marker's length, so that chunk
    // is whole but the zero-size one that ends the body never comes. The gzip row has a correct
    // length around data that is not gzip, and the last row has the marker where the status line
    // belongs.
    const std::vector<keltra::test::Script> scripts{
        keltra::test::partial_body(100, 10),
        keltra::test::close_without_answer(),
        keltra::test::fixed_response(ok_chunked + "zz\r\n" + marker + "\r\n0\r\n\r\n"),
        keltra::test::fixed_response(ok_chunked + "13\r\n" + marker + "\r\n"),
        keltra::test::fixed_response(encoded_reply("gzip", marker + marker)),
        keltra::test::fixed_response(marker + "\r\n\r\n"),
    };
    for (const auto& script : scripts) {
        const auto outcome = post_to(script);
        CHECK(failed_as(outcome, FailureKind::Connection));
        if (outcome.failure) {
            // Error text may be built from what the server sent, so the message is checked for
            // form as well as content: one line, and no part of the reply quoted whole.
            CHECK(keltra::test::is_one_line(outcome.failure->message));
            CHECK(outcome.failure->message.find(marker) == std::string::npos);
        }
    }
}

TEST_CASE("http: an https exchange with a server that does not speak TLS fails as Connection") {
    auto script = keltra::test::fixed_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    // The client opens with a TLS handshake, not an HTTP request, so the server has to answer
    // without reading a request first.
    script.read_request = false;
    LoopbackServer server(script);
    // The address is put together from the port because the exchange must use https, while the
    // server itself speaks plain HTTP.
    const auto outcome =
        post_uninterrupted(request_to("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    CHECK(failed_as(outcome, FailureKind::Connection));
}

TEST_CASE("http: a reply body of exactly the limit is accepted, one byte more is refused") {
    struct Case {
        std::size_t size;
        Framing framing;
    };
    // Both framings are needed because the limit is applied at different moments: Content-Length
    // gives the size before any body byte arrives, whereas chunks give no total and have to be
    // added up.
    const std::vector<Case> cases{
        {kMaxReplyBytes, Framing::ContentLength},
        {kMaxReplyBytes + 1, Framing::ContentLength},  // announced, refused up front
        {kMaxReplyBytes, Framing::Chunked},
        {kMaxReplyBytes + 1, Framing::Chunked},  // only seen while it arrives
    };
    for (const auto& c : cases) {
        const auto outcome = post_to(keltra::test::huge_body(c.size, c.framing));
        // The expectation follows from the size alone, so a new row needs no result of its own.
        // Equality belongs to the accepted side.
        if (c.size <= kMaxReplyBytes) {
            CHECK(outcome.reply.has_value());
            if (outcome.reply) {
                CHECK_EQ(outcome.reply->body.size(), c.size);
                // The right size alone would not reveal stray framing bytes or damaged data in the
                // body, so the content is checked too.
                CHECK(outcome.reply->body.find_first_not_of('x') == std::string::npos);
            }
        } else {
            CHECK(failed_as(outcome, FailureKind::Connection));
            if (outcome.failure) {
                // Both ways of refusing must mention the limit, whether the size was announced or
                // only found while receiving.
                CHECK(outcome.failure->message.find("exceeds 16 MiB") != std::string::npos);
            }
        }
    }
}

}  // namespace
