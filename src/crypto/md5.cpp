/*
 * Hashes the data in one EVP_Digest call and writes each digest byte as two digits, high nibble
 * first, so 0x3A becomes "3a".
 */
#include "crypto/md5.hpp"

#include <openssl/evp.h>

#include "crypto/openssl_error.hpp"

namespace keltra::crypto {

Md5Hex md5_hex(const Algorithms& algorithms, ByteView data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    // The size check keeps the loop below inside the array: 16 digest bytes fill its 32
    // characters.
    if (EVP_Digest(data.data(), data.size(), digest, &digest_size, algorithms.md5(), nullptr) !=
            1 ||
        digest_size * 2 != Md5Hex{}.size()) {
        throw_openssl_error("MD5");
    }
    static constexpr char kHexDigits[] = "0123456789abcdef";
    Md5Hex hex;
    for (unsigned int i = 0; i < digest_size; ++i) {
        hex[2 * i] = kHexDigits[digest[i] >> 4];
        hex[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace keltra::crypto
