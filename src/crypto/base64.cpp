#include "crypto/base64.hpp"

#include <array>
#include <cstdint>

#include "base/error.hpp"

namespace keltra::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kNotAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotAlphabet);
    for (std::uint8_t value = 0; value < 64; ++value) {
        table[static_cast<unsigned char>(kAlphabet[value])] = value;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

}  // namespace

void encode_into(ByteView in, char* out) noexcept {
    const unsigned char* data = in.data();
    std::size_t remaining = in.size();
    for (; remaining >= 3; remaining -= 3, data += 3, out += 4) {
        const std::uint32_t triple =
            (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8) | std::uint32_t{data[2]};
        out[0] = kAlphabet[triple >> 18];
        out[1] = kAlphabet[(triple >> 12) & 0x3F];
        out[2] = kAlphabet[(triple >> 6) & 0x3F];
        out[3] = kAlphabet[triple & 0x3F];
    }
    if (remaining == 0) {
        return;
    }
    const std::uint32_t first = data[0];
    const std::uint32_t second = remaining == 2 ? data[1] : 0;
    out[0] = kAlphabet[first >> 2];
    out[1] = kAlphabet[((first & 0x03) << 4) | (second >> 4)];
    out[2] = remaining == 2 ? kAlphabet[(second & 0x0F) << 2] : kPad;
    out[3] = kPad;
}

std::string encode(ByteView in) {
    std::string out(encoded_size(in.size()), '\0');
    encode_into(in, out.data());
    return out;
}

SecretBytes decode(ByteView in) {
    // Every four data characters give three bytes; partial bytes of a group are
    // written as soon as their bits are known, so a completing pad only stops.
    SecretBytes out(in.size() / 4 * 3 + 3);
    unsigned char* write = out.data();

    // The common case first: whole groups of four alphabet characters. The
    // first group holding anything else (a pad, a line break) hands over to
    // the general loop below, at a group boundary where it starts afresh.
    std::size_t start = 0;
    for (; start + 4 <= in.size(); start += 4) {
        const unsigned int a = kDecodeTable[in[start]];
        const unsigned int b = kDecodeTable[in[start + 1]];
        const unsigned int c = kDecodeTable[in[start + 2]];
        const unsigned int d = kDecodeTable[in[start + 3]];
        if (((a | b | c | d) & 0x80) != 0) {  // kNotAlphabet has the top bit, values do not
            break;
        }
        const unsigned int group = (a << 18) | (b << 12) | (c << 6) | d;
        write[0] = static_cast<unsigned char>(group >> 16);
        write[1] = static_cast<unsigned char>(group >> 8);
        write[2] = static_cast<unsigned char>(group);
        write += 3;
    }

    std::size_t group_chars = 0;  // data characters taken in the current group
    std::size_t pads = 0;         // pads seen since the last data character
    unsigned int carry = 0;       // bits of the group not yet written

    for (const unsigned char ch : in.subspan(start)) {
        if (ch == kPad) {
            if (group_chars >= 2 && group_chars + ++pads >= 4) {
                out.truncate(static_cast<std::size_t>(write - out.data()));
                return out;
            }
            continue;
        }
        const unsigned int value = kDecodeTable[ch];
        if (value == kNotAlphabet) {
            continue;
        }
        pads = 0;
        switch (group_chars) {
            case 0:
                carry = value;
                group_chars = 1;
                break;
            case 1:
                *write++ = static_cast<unsigned char>((carry << 2) | (value >> 4));
                carry = value & 0x0F;
                group_chars = 2;
                break;
            case 2:
                *write++ = static_cast<unsigned char>((carry << 4) | (value >> 2));
                carry = value & 0x03;
                group_chars = 3;
                break;
            default:
                *write++ = static_cast<unsigned char>((carry << 6) | value);
                carry = 0;
                group_chars = 0;
                break;
        }
    }

    if (group_chars == 1) {
        const std::size_t data_chars = static_cast<std::size_t>(write - out.data()) / 3 * 4 + 1;
        throw_value_error("Invalid base64-encoded string: number of data characters (" +
                          std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
    }
    if (group_chars != 0) {
        throw_value_error("Incorrect padding");
    }
    out.truncate(static_cast<std::size_t>(write - out.data()));
    return out;
}

}  // namespace keltra::base64
