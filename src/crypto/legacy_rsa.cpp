// Deprecated calls on purpose: see legacy_rsa.hpp.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/legacy_rsa.hpp"

#include <openssl/bn.h>

#include "base/error.hpp"

namespace keltra::crypto::legacy {

const RSA* rsa_of(EVP_PKEY* key) {
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    if (rsa == nullptr) {
        throw_value_error("RSA key format is not supported");
    }
    return rsa;
}

namespace {

bool is_odd_above_one(const BIGNUM* number) noexcept {
    return number != nullptr && BN_is_odd(number) && BN_cmp(number, BN_value_one()) > 0;
}

}  // namespace

bool has_rsa_numbers(EVP_PKEY* key) noexcept {
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    return rsa != nullptr && is_odd_above_one(RSA_get0_n(rsa)) && is_odd_above_one(RSA_get0_e(rsa));
}

const BIGNUM* modulus_of(const RSA* rsa) noexcept {
    return RSA_get0_n(rsa);
}

const BIGNUM* exponent_of(const RSA* rsa) noexcept {
    return RSA_get0_e(rsa);
}

int unpadded_public_encrypt(const RSA* rsa, ByteView block, unsigned char* out) {
    // RSA_public_encrypt takes a non-const key only for its lazily cached
    // Montgomery values, which it guards with the key's own lock.
    return RSA_public_encrypt(static_cast<int>(block.size()), block.data(), out,
                              const_cast<RSA*>(rsa), RSA_NO_PADDING);
}

}  // namespace keltra::crypto::legacy
