/*
 * Works out how many UTF-8 bytes survive the slice, then how long the key must be, and copies the
 * kept bytes into a zeroed buffer of that length.
 */
#include "crypto/key_fit.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "base/error.hpp"

namespace keltra::crypto {

namespace {

// Slice semantics, as b[:length]: a negative length counts from the end, clamped at 0.
std::size_t sliced_size(std::size_t size, std::int64_t length) noexcept {
    if (length >= 0) {
        return static_cast<std::uint64_t>(length) < size ? static_cast<std::size_t>(length) : size;
    }
    // Adding 1 before negating keeps the lowest int64 from overflowing: -3 gives 2 + 1 = 3
    // dropped, so 10 bytes keep 7.
    const std::uint64_t dropped = static_cast<std::uint64_t>(-(length + 1)) + 1;
    return dropped >= size ? 0 : size - static_cast<std::size_t>(dropped);
}

[[noreturn]] void throw_too_large(std::int64_t length) {
    throw Error(ErrorKind::Memory, "cannot allocate a key of " + std::to_string(length) + " bytes");
}

}  // namespace

SecretBytes fit_key(ByteView utf8, std::size_t char_count, std::int64_t length) {
    // Counts characters, not bytes: 12 characters of 3 bytes each are 36 bytes, yet still get cut
    // to 24 by the default length.
    if (char_count >= kKeyFitThreshold) {
        return SecretBytes(utf8);
    }
    const std::size_t kept = sliced_size(utf8.size(), length);
    std::size_t fitted = kept;
    // The sign test comes first because the cast would turn a negative length into a huge one.
    if (length > 0 && static_cast<std::uint64_t>(length) > kept) {
        if (static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max()) {
            throw_too_large(length);
        }
        fitted = static_cast<std::size_t>(length);
    }
    try {
        SecretBytes key(fitted);  // zero-initialised: the tail is the 0x00 fill
        if (kept > 0) {
            std::memcpy(key.data(), utf8.data(), kept);
        }
        return key;
    } catch (const std::bad_alloc&) {
        throw_too_large(length);
    } catch (const std::length_error&) {
        throw_too_large(length);
    }
}

}  // namespace keltra::crypto
