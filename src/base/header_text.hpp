// The one rule for text that goes out as an HTTP header line: it holds no CR,
// LF or NUL, so it can never end the line or split the request.
#pragma once

#include <algorithm>
#include <string_view>

namespace keltra {

// One pass over the bytes: find_first_of would search the set once per byte.
inline bool header_is_clean(std::string_view text) noexcept {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace keltra
