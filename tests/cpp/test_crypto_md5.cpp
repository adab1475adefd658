/*
 * Compares md5_hex with known digests, first for plain text and then for input that is not text.
 * Both tests go through one helper that turns the hex result into a string, so a row is just an
 * input and its lower-case digest.
 */
#include <string>
#include <string_view>

#include "crypto/md5.hpp"
#include "test_crypto_support.hpp"

using crypto_test::algorithms;
using crypto_test::bytes_of;

namespace {

struct DigestCase {
    std::string_view input;
    std::string_view hex;
};

std::string md5_text(std::string_view input) {
    const auto hex = keltra::crypto::md5_hex(algorithms(), keltra::as_bytes(input));
    return std::string(hex.begin(), hex.end());
}

}  // namespace

TEST_CASE("md5_hex gives the RFC 1321 test suite digests") {
    // The 62-character input leaves no room in its 64-byte block for MD5's nine or more bytes of
    // padding and length, so it takes two blocks, as the 80 digits do.
    const DigestCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& row : cases) {
        CHECK_ROW(std::string(row.input), md5_text(row.input) == row.hex);
    }
}

TEST_CASE("md5_hex hashes raw bytes: NUL, UTF-8 and bytes above 0x7F") {
    // The explicit length of 1 keeps the NUL: a view built from the bare literal would stop there
    // and be empty.
    const DigestCase cases[] = {
        {std::string_view("\0", 1), "93b885adfe0da089cdf634904fd59f71"},
        {"\xc3\xa9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
        {"\xff\xfe", "f3b25701fe362ec84616a93a45ce9998"},
    };
    for (const auto& row : cases) {
        CHECK_ROW("hex of " + std::to_string(row.input.size()) + " bytes",
                  md5_text(row.input) == row.hex);
    }
}
