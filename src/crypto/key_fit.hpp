// Key fitting: a key text of fewer than 24 characters becomes exactly
// `length` bytes (its UTF-8 cut, or filled with 0x00); one of 24 characters
// or more is its whole UTF-8 form, whatever `length` says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace keltra::crypto {

inline constexpr std::size_t kKeyFitThreshold = 24;
inline constexpr std::int64_t kDefaultKeyLength = 24;

// `utf8` is the text's UTF-8 form and `char_count` its length in code points.
// `length` follows slice semantics: a negative length keeps all but the last
// -length bytes and fills nothing.
SecretBytes fit_key(ByteView utf8, std::size_t char_count, std::int64_t length = kDefaultKeyLength);

}  // namespace keltra::crypto
