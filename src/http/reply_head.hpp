// The head of a reply as libcurl's header callback shows it, one line at a
// time: whether the final header block (after any interim 1xx blocks) ended
// with its blank line, and the Content-Encoding that block names. libcurl may
// end a transfer without error when the server closes inside the head, so only
// this tells a whole head from one cut short. Pure C++.
#pragma once

#include <string>
#include <string_view>

namespace keltra::http {

class ReplyHead {
  public:
    // One line as the callback receives it, line end included: a status line,
    // a header line, the blank line that ends a block, or, once the final
    // block has ended, a chunked body's trailer (ignored). Throws
    // std::bad_alloc.
    void add_line(std::string_view line);

    // True once the final block has ended.
    bool complete() const noexcept { return complete_; }

    // The Content-Encoding values of the current (at the end, the final)
    // block, in order, joined by ", "; empty when it names none.
    const std::string& content_encoding() const noexcept { return content_encoding_; }

  private:
    bool in_block_ = false;
    bool interim_ = false;
    bool complete_ = false;
    bool continues_encoding_ = false;  // the last header line was Content-Encoding
    std::string content_encoding_;
};

}  // namespace keltra::http
