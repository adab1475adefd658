// Base64: lenient decoding agrees with a reference decoder written from the
// rules in base64.hpp, and strict encoding round-trips in canonical form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/base64.hpp"
#include "fuzz_check.hpp"

namespace {

using keltra::Bytes;
using keltra::ByteView;
namespace base64 = keltra::base64;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or -1 for any other byte.
int sextet_of(unsigned char ch) {
    const std::size_t at = kAlphabet.find(static_cast<char>(ch));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The decoding rules read from base64.hpp, done as a bit stream rather than in
// groups: nullopt where they call for Error(Value).
std::optional<Bytes> reference_decode(ByteView in) {
    Bytes out;
    unsigned int bits = 0;
    int bit_count = 0;
    int group_chars = 0;
    int pads_since_data = 0;
    for (const unsigned char ch : in) {
        if (ch == '=') {
            ++pads_since_data;
            const bool completes_group = (group_chars == 3 && pads_since_data == 1) ||
                                         (group_chars == 2 && pads_since_data == 2);
            if (completes_group) {
                return out;  // the spare bits of the group are dropped
            }
            continue;
        }
        const int value = sextet_of(ch);
        if (value < 0) {
            continue;
        }
        pads_since_data = 0;
        bits = ((bits << 6) | static_cast<unsigned int>(value)) & 0xFFFFu;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<unsigned char>(bits >> bit_count));
        }
        group_chars = (group_chars + 1) % 4;
    }
    if (group_chars != 0) {
        return std::nullopt;
    }
    return out;
}

// encode/encode_into give the one canonical text for `bytes`, and it decodes back.
void check_encoding(ByteView bytes) {
    const std::string text = base64::encode(bytes);
    fuzz::require(text.size() == base64::encoded_size(bytes.size()),
                  "encode length is not encoded_size(n)");

    // Exactly sized, so AddressSanitizer sees any write past encoded_size.
    std::vector<char> direct(text.size());
    base64::encode_into(bytes, direct.data());
    fuzz::require(std::string_view(direct.data(), direct.size()) == text,
                  "encode_into and encode differ");

    const std::size_t pads = (3 - bytes.size() % 3) % 3;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool pad_position = i >= text.size() - pads;
        fuzz::require(pad_position ? text[i] == '=' : sextet_of(text[i]) >= 0,
                      "encoding holds a character outside the alphabet, or a pad out of place");
    }
    // Canonical: the bits after the last byte are zero.
    if (pads > 0) {
        const int last = sextet_of(text[text.size() - pads - 1]);
        const int spare_mask = pads == 1 ? 0x03 : 0x0F;
        fuzz::require((last & spare_mask) == 0, "encoding leaves spare bits set");
    }

    const std::optional<Bytes> reference = reference_decode(keltra::as_bytes(text));
    fuzz::require(reference && fuzz::same_bytes(*reference, bytes),
                  "the reference decoder does not read the encoding back");
    const keltra::SecretBytes decoded =
        fuzz::must_return([&] { return base64::decode(keltra::as_bytes(text)); }, "decode(encode)");
    fuzz::require(fuzz::same_bytes(decoded.view(), bytes), "decode(encode(b)) != b");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);

    const std::optional<Bytes> expected = reference_decode(input);
    const auto decoded = fuzz::result_or_error([&] { return base64::decode(input); },
                                               {keltra::ErrorKind::Value}, "decode");
    fuzz::require(decoded.has_value() == expected.has_value(),
                  "decode and the reference disagree on whether the input is valid");
    if (decoded) {
        fuzz::require(fuzz::same_bytes(decoded->view(), *expected),
                      "decode gives other bytes than the reference");
        check_encoding(decoded->view());
    }
    check_encoding(input);
    return 0;
}
