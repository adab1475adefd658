// The RSA object inside an EVP_PKEY: its numbers, and OpenSSL's public-key
// operation on it for the keys our own (rsa_public_power.hpp) leaves to it.
//
// EVP_PKEY_encrypt builds a context and fetches the provider's methods on
// every call, about a third of a 1024-bit wrap; the RSA object behind the key
// holds the same numbers without that. These calls are deprecated in OpenSSL 3
// (not removed), so they live here alone.
#pragma once

#include <cstddef>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/bytes.hpp"

namespace keltra::crypto::legacy {

// The key's RSA object, owned and kept by the key; throws Error(Value) when
// the key holds none.
const RSA* rsa_of(EVP_PKEY* key);

// True when the key's numbers can be an RSA key: modulus and exponent both odd
// and above 1 (so the exponent is at least 3). Reads them in place, without
// copies: it runs on every import. False for a key without an RSA object.
bool has_rsa_numbers(EVP_PKEY* key) noexcept;

// The key's modulus and public exponent, owned by the RSA object.
const BIGNUM* modulus_of(const RSA* rsa) noexcept;
const BIGNUM* exponent_of(const RSA* rsa) noexcept;

// RSA_public_encrypt without padding of `block` (RSA_size bytes) into `out`
// (as many). Returns the bytes written, or -1 with the reason on OpenSSL's
// error queue.
int unpadded_public_encrypt(const RSA* rsa, ByteView block, unsigned char* out);

}  // namespace keltra::crypto::legacy
