/*
 * Formats the caller's header pairs into a curl_slist one line at a time, noting on the way
 * whether Content-Type, Expect and Accept were given. After the loop, each of the three that is
 * absent gets an entry that takes the place of libcurl's own default. Names are compared without
 * regard to ASCII letter case, independent of the locale.
 */
#include "http/request_headers.hpp"

#include <algorithm>
#include <new>
#include <string_view>

#include "http/http_exchange.hpp"

namespace keltra::http {

namespace {

bool ascii_iequal(std::string_view left, std::string_view right) noexcept {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        char a = left[i];
        char b = right[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b) {
            return false;
        }
    }
    return true;
}

// libcurl drops a "Name:" entry with nothing but blanks after the colon (that
// form deletes a header); "Name;" is its way to send an empty value.
bool is_blank(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// curl_slist_append copies the line, so the caller may reuse its buffer. It returns the head,
// which is new only when the list was empty, so ownership is taken just then. On failure it
// returns null and the old list stays with its owner.
void append(HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) {
        throw std::bad_alloc();
    }
    if (!list) {
        list.reset(head);
    }
}

// Where the body ends is the body's own business: libcurl sends its length.
bool frames_the_body(std::string_view name) noexcept {
    return ascii_iequal(name, "Content-Length") || ascii_iequal(name, "Transfer-Encoding");
}

}  // namespace

HeaderList build_header_list(const std::vector<std::pair<std::string, std::string>>& headers) {
    HeaderList list;
    bool has_content_type = false;
    bool has_expect = false;
    bool has_accept = false;
    std::string line;
    for (const auto& [name, value] : headers) {
        if (frames_the_body(name)) {
            continue;
        }
        // A name counts as given even when its value is blank: {"Accept", ""} goes out as
        // "Accept;" and no "Accept:" follows.
        has_content_type = has_content_type || ascii_iequal(name, "Content-Type");
        has_expect = has_expect || ascii_iequal(name, "Expect");
        has_accept = has_accept || ascii_iequal(name, "Accept");
        line.assign(name);
        if (is_blank(value)) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        append(list, line);
    }
    if (!has_content_type) {
        append(list, "Content-Type: application/json");
    }
    if (!has_expect) {
        append(list, "Expect:");
    }
    if (!has_accept) {
        append(list, "Accept:");
    }
    return list;
}

}  // namespace keltra::http
