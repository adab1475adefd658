#include "crypto/random.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/error.hpp"
#include "crypto/openssl_error.hpp"

namespace keltra::crypto {

namespace {

constexpr char kAlphanumeric[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned int kAlphanumericCount = sizeof kAlphanumeric - 1;
// The largest multiple of 62 that a byte holds: bytes from it up are redrawn.
constexpr unsigned int kByteLimit = 256 / kAlphanumericCount * kAlphanumericCount;
// Bytes drawn at a time at most.
constexpr std::size_t kMaxBatch = 64;
// Drawn beyond the characters missing: a draw costs about as much for a few
// bytes more, and a rejected byte (1 in 32) then seldom costs another.
constexpr std::size_t kSpareBytes = 8;

// Wipes a buffer of drawn bytes when it goes out of scope.
template <std::size_t N>
struct WipedBuffer {
    std::array<unsigned char, N> bytes;
    std::size_t used = N;  // how much of it was ever filled
    ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), used); }
};

// `size` bytes, at most kMaxBatch, from the CSPRNG.
void random_bytes(unsigned char* out, std::size_t size) {
    if (RAND_bytes(out, static_cast<int>(size)) != 1) {
        throw_openssl_error("RAND_bytes");
    }
}

}  // namespace

std::uint32_t random_between(std::uint32_t low, std::uint32_t high) {
    if (low > high) {
        throw_value_error("empty range for random_between(" + std::to_string(low) + ", " +
                          std::to_string(high) + ")");
    }
    // A draw of 32 bits is kept when it falls below the largest multiple of the
    // range size that fits in 2^32, so every value has the same number of draws.
    const std::uint64_t range = std::uint64_t{high} - low + 1;
    const std::uint64_t limit = (std::uint64_t{1} << 32) / range * range;
    WipedBuffer<sizeof(std::uint32_t)> batch;
    for (;;) {
        random_bytes(batch.bytes.data(), batch.bytes.size());
        std::uint32_t draw;
        std::memcpy(&draw, batch.bytes.data(), sizeof draw);
        if (draw < limit) {
            return low + static_cast<std::uint32_t>(draw % range);
        }
    }
}

std::string random_alphanumeric(std::size_t count) {
    std::string text;
    text.reserve(count);
    WipedBuffer<kMaxBatch> batch;
    batch.used = 0;
    while (text.size() < count) {
        const std::size_t wanted = std::min(kMaxBatch, count - text.size() + kSpareBytes);
        batch.used = std::max(batch.used, wanted);
        random_bytes(batch.bytes.data(), wanted);
        for (std::size_t i = 0; i < wanted && text.size() < count; ++i) {
            const unsigned int byte = batch.bytes[i];
            if (byte < kByteLimit) {
                text.push_back(kAlphanumeric[byte % kAlphanumericCount]);
            }
        }
    }
    return text;
}

}  // namespace keltra::crypto
