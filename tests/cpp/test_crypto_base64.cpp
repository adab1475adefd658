#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"
#include "test_crypto_support.hpp"

using crypto_test::bytes_of;
using crypto_test::text_of;
using keltra::Bytes;
using keltra::ErrorKind;
namespace base64 = keltra::base64;

namespace {

struct Vector {
    std::string_view bytes;
    std::string_view text;
};

// RFC 4648 section 10, and the two characters above 'z'/'9' at every position.
constexpr Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/"},
    {"\xfb\xff", "+/8="},
    {"\xfb", "+w=="},
};

Bytes decoded(std::string_view text) {
    return bytes_of(base64::decode(keltra::as_bytes(text)).view());
}

// A deterministic byte pattern that reaches every value.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t state = 0x2545F491u + static_cast<std::uint32_t>(size);
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

}  // namespace

TEST_CASE("base64 encodes the RFC 4648 vectors") {
    for (const auto& row : kVectors) {
        CHECK_ROW(std::string(row.text), base64::encode(keltra::as_bytes(row.bytes)) == row.text);
        CHECK_ROW(std::string(row.text), base64::encoded_size(row.bytes.size()) == row.text.size());
    }
}

TEST_CASE("base64 decodes the RFC 4648 vectors") {
    for (const auto& row : kVectors) {
        CHECK_ROW(std::string(row.text), decoded(row.text) == bytes_of(row.bytes));
    }
}

TEST_CASE("base64 encode_into writes exactly the encoded size") {
    for (std::size_t size = 0; size <= 7; ++size) {
        const Bytes input = pattern(size);
        std::string buffer(base64::encoded_size(size) + 4, '#');
        base64::encode_into(input, buffer.data());
        CHECK_ROW("size " + std::to_string(size),
                  buffer.substr(base64::encoded_size(size)) == "####");
        CHECK_ROW("size " + std::to_string(size),
                  buffer.substr(0, base64::encoded_size(size)) == base64::encode(input));
    }
}

TEST_CASE("base64 decoding is lenient about stray bytes and pads") {
    struct Case {
        std::string_view input;
        std::optional<std::string_view> bytes;  // nullopt: Error(Value)
    };
    using std::nullopt;
    const Case cases[] = {
        // No alphabet characters at all.
        {"", ""},
        {"\r\n \t", ""},
        {"====", ""},
        // Pads that complete a group end the decoding.
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QQ==QUJD", "A"},
        {"QUI=QUJD", "AB"},
        {"QQ===", "A"},
        {"Zm8=Q", "fo"},  // the rest is ignored, even an incomplete group
        {"Zg==\xff\xffQUJ", "f"},
        {"QQ=\n=", "A"},     // a skipped byte between the pads keeps the count
        {"QQ=x=", "A\x0c"},  // 'x' is data: it resets the count and the next pad ends a 3-group
        {"QU=J=D", "AB"},
        {"QUJ=D", "AB"},
        {"QR==", "A"},  // the unused low bits of the last character are dropped
        // Pads that do not complete a group are skipped.
        {"QUJD=QUJD", "ABCABC"},
        {"QUJD====", "ABC"},
        {"=QQ==", "A"},
        {"====QUJD", "ABC"},    // pads before a group's second character do not count
        {"QU=JDQU==", "ABCA"},  // a data character resets the pad count
        {"Q=UJD", "ABC"},
        {"QU=JD", "ABC"},
        // Bytes outside the alphabet are skipped wherever they stand.
        {"QU\nJD", "ABC"},
        {"Q U J D", "ABC"},
        {"\r\nQUJD\r\n", "ABC"},
        {std::string_view("QU\0JD", 5), "ABC"},
        {"\x80QUJD\xff", "ABC"},
        {"QU-JD_", "ABC"},
        {"Zm9v\nYmFy\n", "foobar"},
        {"QUJDQUJDQU\nJD", "ABCABCABC"},  // whole groups first, then a broken one
        {"QUJDQUJDQUI=", "ABCABCAB"},
        // A group left with one to three data characters.
        {"QUJDQUJDQUJ", nullopt},
        {"Q", nullopt},
        {"QU", nullopt},
        {"QUJ", nullopt},
        {"QQ=", nullopt},
        {"QUJDQ", nullopt},
        {"QUJDQU\n", nullopt},
        {"=Q", nullopt},
        {"Q===", nullopt},
        {"Q===QUJD", nullopt},
        {"QU=JDQU=", nullopt},
    };
    for (const auto& row : cases) {
        const std::string label = "decode \"" + std::string(row.input) + "\"";
        if (row.bytes) {
            CHECK_ROW(label, decoded(row.input) == bytes_of(*row.bytes));
        } else {
            CHECK_ERROR_LABELLED(label, decoded(row.input), ErrorKind::Value, "");
        }
    }
}

TEST_CASE("base64 incomplete groups name the fault") {
    CHECK_ERROR(decoded("QUJ"), ErrorKind::Value, "Incorrect padding");
    CHECK_ERROR(decoded("QUJDQ"), ErrorKind::Value, "number of data characters (5)");
    CHECK_ERROR(decoded("QUJDQUJDQ"), ErrorKind::Value, "number of data characters (9)");
}

TEST_CASE("base64 round trips every length, also with line breaks and junk inserted") {
    for (std::size_t size = 0; size <= 100; ++size) {
        const Bytes input = pattern(size);
        const std::string text = base64::encode(input);
        const std::string label = "size " + std::to_string(size);
        CHECK_ROW(label, decoded(text) == input);

        std::string noisy;
        for (std::size_t i = 0; i < text.size(); ++i) {
            noisy += text[i];
            if (i % 7 == 6) {
                noisy += "\r\n";
            }
            if (i % 11 == 10) {
                noisy += "\xff.";
            }
        }
        CHECK_ROW(label, decoded(noisy) == input);
    }
}
