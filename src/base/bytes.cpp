/*
 * Keeps the bytes of a SecretBytes from outliving it in freed or unused memory, by overwriting
 * them before a destructor, move assignment or truncation lets them go.
 */
#include "base/bytes.hpp"

#include <openssl/crypto.h>

namespace keltra {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // Must come before the move, which releases the old buffer.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    wipe();
}

void SecretBytes::truncate(std::size_t size) noexcept {
    if (size >= bytes_.size()) {
        return;
    }
    // Wiped first, because after resize the tail lies outside size() and a later wipe would miss
    // it.
    OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
}

void SecretBytes::wipe() noexcept {
    if (!bytes_.empty()) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
}

}  // namespace keltra
