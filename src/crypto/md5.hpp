// MD5 (RFC 1321) as 32 lower-case hexadecimal digits.
#pragma once

#include <array>

#include "base/bytes.hpp"
#include "crypto/algorithms.hpp"

namespace keltra::crypto {

using Md5Hex = std::array<char, 32>;

Md5Hex md5_hex(const Algorithms& algorithms, ByteView data);

}  // namespace keltra::crypto
