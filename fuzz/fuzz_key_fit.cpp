// Key fitting: the fitted key follows the rules of key_fit.hpp, rebuilt here
// from their wording for every text and every length from -64 to 64.
//
// Input: a length selector byte, then the key text's bytes (any bytes; the
// character count is that of UTF-8 lead bytes in them).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "crypto/key_fit.hpp"
#include "fuzz_check.hpp"

namespace {

using keltra::Bytes;
using keltra::ByteView;
namespace crypto = keltra::crypto;

// Code points in UTF-8: every byte that is not a continuation byte starts one.
std::size_t code_points(ByteView utf8) {
    std::size_t count = 0;
    for (const unsigned char byte : utf8) {
        count += (byte & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// 129 selectors give -64..64; the last one calls fit_key without a length.
constexpr int kLengthChoices = 130;
std::optional<std::int64_t> length_of(unsigned char selector) {
    const int choice = selector % kLengthChoices;
    if (choice == kLengthChoices - 1) {
        return std::nullopt;
    }
    return choice - 64;
}

// The key the rules ask for: 24 characters or more keep the whole text;
// otherwise `length` bytes, cut or filled with 0x00, or for a negative length
// all but the last -length bytes.
Bytes expected_key(ByteView utf8, std::size_t char_count, std::int64_t length) {
    if (char_count >= 24) {
        return Bytes(utf8.begin(), utf8.end());
    }
    const auto size = static_cast<std::int64_t>(utf8.size());
    if (length < 0) {
        const std::int64_t kept = size + length > 0 ? size + length : 0;
        return Bytes(utf8.begin(), utf8.begin() + kept);
    }
    Bytes key(static_cast<std::size_t>(length), 0x00);
    for (std::int64_t i = 0; i < length && i < size; ++i) {
        key[static_cast<std::size_t>(i)] = utf8[static_cast<std::size_t>(i)];
    }
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::optional<std::int64_t> length = length_of(data[0]);
    const ByteView utf8(data + 1, size - 1);
    const std::size_t char_count = code_points(utf8);

    const keltra::SecretBytes key = fuzz::must_return(
        [&] {
            return length ? crypto::fit_key(utf8, char_count, *length)
                          : crypto::fit_key(utf8, char_count);
        },
        "fit_key");
    const Bytes expected =
        expected_key(utf8, char_count, length.value_or(crypto::kDefaultKeyLength));
    fuzz::require(key.size() == expected.size(), "fitted key has the wrong size");
    fuzz::require(fuzz::same_bytes(key.view(), expected), "fitted key has the wrong bytes");
    return 0;
}
