// The reply head as the header callback hands it over, line by line: whether
// the final block ended, and the Content-Encoding it names.
#include <string>
#include <vector>

#include "check.hpp"
#include "http/reply_head.hpp"

namespace {

using keltra::http::ReplyHead;

ReplyHead head_of(const std::vector<std::string>& lines) {
    ReplyHead head;
    for (const auto& line : lines) {
        head.add_line(line);
    }
    return head;
}

TEST_CASE("reply head: complete only once the final block's blank line has come") {
    struct Case {
        std::vector<std::string> lines;
        bool complete;
    };
    const std::vector<Case> cases{
        {{}, false},
        {{"HTTP/1.1 200 OK\r\n"}, false},
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n"}, false},
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n"}, true},
        {{"HTTP/1.1 200 OK\n", "Content-Length: 2\n", "\n"}, true},
        {{"HTTP/2 204\r\n", "\r\n"}, true},
        // Interim replies are followed by the final one.
        {{"HTTP/1.1 100 Continue\r\n", "\r\n"}, false},
        {{"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, false},
        {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, true},
        // libcurl takes 101 as final.
        {{"HTTP/1.1 101 Switching Protocols\r\n", "\r\n"}, true},
    };
    for (const auto& c : cases) {
        CHECK_EQ(head_of(c.lines).complete(), c.complete);
    }
}

TEST_CASE("reply head: the final block's Content-Encoding lines, joined in order") {
    struct Case {
        std::vector<std::string> lines;
        std::string encoding;
    };
    const std::vector<Case> cases{
        {{"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "\r\n"}, ""},
        {{"HTTP/1.1 200 OK\r\n", "content-ENCODING:  gzip \t\r\n", "\r\n"}, "gzip"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Encoding: deflate\r\n", "X-Other: 1\r\n",
          "Content-Encoding: identity,\r\n", "\t gzip\r\n", "\r\n"},
         "deflate, identity, gzip"},
        // Other names, folded lines of other headers and empty values add nothing.
        {{"HTTP/1.1 200 OK\r\n", "Content-Encoding-Extra: br\r\n", "X-Other: 1\r\n", " br\r\n",
          "Content-Encoding:\r\n", "Content-Encoding: gzip\r\n", "\r\n"},
         "gzip"},
        // An interim block's headers are not the final one's.
        {{"HTTP/1.1 103 Early Hints\r\n", "Content-Encoding: br\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
          "\r\n"},
         ""},
        // Chunked trailers come after the final block and change nothing.
        {{"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip\r\n", "\r\n", "Content-Encoding: br\r\n",
          "HTTP/1.1 200 OK\r\n"},
         "gzip"},
    };
    for (const auto& c : cases) {
        const ReplyHead head = head_of(c.lines);
        CHECK(head.complete());
        CHECK_EQ(head.content_encoding(), c.encoding);
    }
}

}  // namespace
