#include "crypto/rsa_ops.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include <openssl/bn.h>

#include "base/error.hpp"
#include "crypto/legacy_rsa.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/openssl_handles.hpp"

namespace keltra::crypto {

namespace {

// RSAES-PKCS1-v1_5 needs 0x00 0x02, at least 8 padding bytes and 0x00.
constexpr std::size_t kPkcs1Overhead = 11;

BignumPtr bignum_of(ByteView big_endian) {
    BignumPtr value(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
    if (!value) {
        throw_openssl_error("BN_bin2bn");
    }
    return value;
}

}  // namespace

Bytes pkcs1v15_encrypt(const RsaPublicKey& key, ByteView message) {
    const std::size_t block_size = key.size_in_bytes();
    if (message.size() + kPkcs1Overhead > block_size) {
        throw_value_error("Plaintext is too long.");
    }
    Bytes block(block_size);
    const int written = legacy::pkcs1v15_public_encrypt(key.rsa(), message, block.data());
    if (written < 0) {
        throw_openssl_error("RSA encryption");
    }
    if (static_cast<std::size_t>(written) != block_size) {
        throw_value_error("RSA encryption gave " + std::to_string(written) + " bytes, not " +
                          std::to_string(block_size));
    }
    return block;
}

Bytes raw_public_open(const RsaPublicKey& key, ByteView ciphertext) {
    if (ciphertext.size() > INT_MAX) {
        throw_value_error("Ciphertext is too long.");
    }
    const BignumPtr modulus = bignum_of(key.modulus());
    const BignumPtr exponent = bignum_of(key.public_exponent());
    const BignumPtr value = bignum_of(ciphertext);
    const BnCtxPtr bn_ctx(BN_CTX_new());
    const BignumPtr opened(BN_new());
    if (!bn_ctx || !opened ||
        BN_mod_exp(opened.get(), value.get(), exponent.get(), modulus.get(), bn_ctx.get()) != 1) {
        throw_openssl_error("RSA public-key operation");
    }
    // BN_num_bytes is 0 for zero, which is still written as one byte.
    Bytes result(static_cast<std::size_t>(std::max(BN_num_bytes(opened.get()), 1)));
    if (BN_bn2binpad(opened.get(), result.data(), static_cast<int>(result.size())) < 0) {
        throw_openssl_error("BN_bn2binpad");
    }
    return result;
}

}  // namespace keltra::crypto
