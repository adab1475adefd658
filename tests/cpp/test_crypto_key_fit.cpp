/*
 * Checks how fit_key turns the UTF-8 bytes of a key into key material. The character count decides
 * first: from 24 characters on, the bytes come back whole, whatever length is asked for. Below
 * that the bytes, not the characters, are cut or zero-filled to the length, and a negative length
 * drops that many bytes from the end. One table holds these cases, and the last test passes a
 * 25-byte result on to AES-CBC.
 */
#include <cstdint>
#include <string>

#include "crypto/aes_cbc.hpp"
#include "crypto/key_fit.hpp"
#include "test_crypto_support.hpp"

using crypto_test::algorithms;
using crypto_test::bytes_of;
using keltra::Bytes;
using keltra::ErrorKind;
using keltra::crypto::fit_key;

namespace {

std::string repeated(std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

std::string ascii(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // The letters wrap after 'Z', so 25 characters end in 'Y' and 32 end in 'F'.
        text += static_cast<char>('A' + i % 26);
    }
    return text;
}

}  // namespace

TEST_CASE("fit_key cuts or fills keys under 24 characters and keeps longer ones whole") {
    struct Case {
        const char* name;
        std::string utf8;
        std::size_t char_count;
        std::int64_t length;
        std::size_t kept;   // leading bytes of utf8 in the result
        std::size_t zeros;  // 0x00 bytes after them
    };
    const std::string three_byte = "\xe5\xaf\x86";  // one CJK character
    const std::string two_byte = "\xc3\xa9";
    // 23 two-byte characters make 46 bytes but count as under 24, so they are cut to 24 bytes;
    // with one character more all 48 bytes stay. Length -2 leaves 4 of 6 bytes, while -6 and -100
    // both leave none.
    const Case cases[] = {
        {"empty", "", 0, 24, 0, 24},
        {"15 ASCII", ascii(15), 15, 24, 15, 9},
        {"23 ASCII", ascii(23), 23, 24, 23, 1},
        {"24 ASCII", ascii(24), 24, 24, 24, 0},
        {"ten 3-byte characters", repeated(three_byte, 10), 10, 24, 24, 0},
        {"eight 3-byte characters", repeated(three_byte, 8), 8, 24, 24, 0},
        {"23 2-byte characters", repeated(two_byte, 23), 23, 24, 24, 0},
        {"24 2-byte characters", repeated(two_byte, 24), 24, 24, 48, 0},
        {"25 ASCII", ascii(25), 25, 24, 25, 0},
        {"32 ASCII", ascii(32), 32, 24, 32, 0},
        {"3 ASCII, length 16", ascii(3), 3, 16, 3, 13},
        {"20 ASCII, length 16", ascii(20), 20, 16, 16, 0},
        {"26 ASCII, length 16", ascii(26), 26, 16, 26, 0},
        {"5 ASCII, length 32", ascii(5), 5, 32, 5, 27},
        {"6 ASCII, length 0", ascii(6), 6, 0, 0, 0},
        {"6 ASCII, length -2", ascii(6), 6, -2, 4, 0},
        {"6 ASCII, length -6", ascii(6), 6, -6, 0, 0},
        {"6 ASCII, length -100", ascii(6), 6, -100, 0, 0},
        {"30 ASCII, length -2", ascii(30), 30, -2, 30, 0},
    };
    for (const auto& row : cases) {
        Bytes expected(row.utf8.begin(), row.utf8.begin() + static_cast<std::ptrdiff_t>(row.kept));
        // The new size is at least kept, so this only appends zeros.
        expected.resize(row.kept + row.zeros, 0x00);
        const auto fitted = fit_key(keltra::as_bytes(row.utf8), row.char_count, row.length);
        CHECK_ROW(row.name, bytes_of(fitted.view()) == expected);
    }
}

TEST_CASE("fit_key defaults to 24 bytes") {
    CHECK(fit_key(keltra::as_bytes("abc"), 3).size() == 24);
}

TEST_CASE("a 25-character key stays 25 bytes, which AES refuses") {
    const auto fitted = fit_key(keltra::as_bytes(ascii(25)), 25);
    CHECK(fitted.size() == 25);
    // AES takes keys of 16, 24 or 32 bytes, and 25 is none of them.
    CHECK_ERROR(keltra::crypto::aes_cbc_encrypt(algorithms(), fitted.view(), Bytes(16, 0),
                                                bytes_of("data")),
                ErrorKind::Value, "Incorrect AES key length (25 bytes)");
}
