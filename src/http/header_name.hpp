// The one rule for a header name that goes out: an HTTP token (RFC 9110), one
// or more visible ASCII characters other than the delimiters. No colon, blank
// or control character, so a name can neither end early nor rewrite the lines
// libcurl writes.
#pragma once

#include <algorithm>
#include <string_view>

namespace keltra::http {

inline bool is_token_character(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool is_token(std::string_view name) noexcept {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_character);
}

}  // namespace keltra::http
