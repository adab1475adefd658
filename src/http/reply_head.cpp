/*
 * Follows a reply's head through a small state machine. The first line outside a block is taken as
 * a status line and opens one, header lines are then searched for Content-Encoding, and a blank
 * line closes the block. Closing an interim block leaves the object waiting for the next status
 * line; closing a final one sets complete_, after which input is ignored. Nothing resets
 * complete_, so each reply needs an object of its own.
 */
#include "http/reply_head.hpp"

namespace keltra::http {

namespace {

constexpr std::string_view kContentEncoding = "content-encoding:";

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The prefix must already be lower case, since only the text is folded.
bool starts_with_lowercase(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// "HTTP/1.1 100 Continue" and the other 1xx replies but 101, which libcurl
// takes as final: after them another block follows.
bool is_interim(std::string_view status_line) noexcept {
    const std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    // "HTTP/1.1 103 Early Hints" leaves "103 Early Hints" here, which is interim; 101 and 200 are
    // not.
    std::string_view rest = trimmed(status_line.substr(space));
    if (rest.size() < 3 || rest[0] != '1' || rest[1] < '0' || rest[1] > '9' || rest[2] < '0' ||
        rest[2] > '9') {
        return false;
    }
    return !(rest[1] == '0' && rest[2] == '1');
}

}  // namespace

void ReplyHead::add_line(std::string_view line) {
    if (complete_ || line.empty()) {
        return;
    }
    if (!in_block_) {
        in_block_ = true;
        interim_ = is_interim(line);
        continues_encoding_ = false;
        // Encodings named in an interim block must not carry over into the final one.
        content_encoding_.clear();
        return;
    }
    // libcurl ends a block at a line that starts with CR or LF.
    if (line.front() == '\r' || line.front() == '\n') {
        in_block_ = false;
        complete_ = !interim_;
        return;
    }
    std::string_view value;
    if (is_blank(line.front())) {
        // An obsolete folded line continues the header before it.
        if (!continues_encoding_) {
            return;
        }
        // "gzip," folded with " br" gives "gzip, br"; a repeated header is joined by a comma
        // instead.
        value = trimmed(line);
        if (!value.empty() && !content_encoding_.empty()) {
            content_encoding_ += ' ';
        }
    } else {
        continues_encoding_ = starts_with_lowercase(line, kContentEncoding);
        if (!continues_encoding_) {
            return;
        }
        value = trimmed(line.substr(kContentEncoding.size()));
        if (!value.empty() && !content_encoding_.empty()) {
            content_encoding_ += ", ";
        }
    }
    content_encoding_ += value;
}

}  // namespace keltra::http
