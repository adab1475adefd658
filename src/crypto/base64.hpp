// Base64 (RFC 4648 section 4 alphabet): strict encoding, lenient decoding.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.hpp"

namespace keltra::base64 {

// Length of the padded encoding of `size` bytes.
constexpr std::size_t encoded_size(std::size_t size) noexcept {
    return (size + 2) / 3 * 4;
}

// Writes exactly encoded_size(in.size()) ASCII characters to `out`.
void encode_into(ByteView in, char* out) noexcept;
std::string encode(ByteView in);

// Lenient decoding: bytes outside the alphabet are skipped wherever they
// stand; a pad that completes the current group (the first after three data
// characters, the second after two) ends the decoding and the rest is
// ignored; any other pad is skipped. A group left with one to three data
// characters at the end of the input throws Error(Value). No alphabet
// characters at all decode to no bytes.
SecretBytes decode(ByteView in);

}  // namespace keltra::base64
