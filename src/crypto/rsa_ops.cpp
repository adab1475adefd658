#include "crypto/rsa_ops.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <openssl/bn.h>

#include "base/error.hpp"
#include "crypto/legacy_rsa.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/openssl_handles.hpp"
#include "crypto/random_pool.hpp"

namespace keltra::crypto {

namespace {

// RSAES-PKCS1-v1_5 needs 0x00 0x02, at least 8 padding bytes and 0x00.
constexpr std::size_t kPkcs1Overhead = 11;

BnCtxPtr new_bn_ctx() {
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) {
        throw_openssl_error("BN_CTX_new");
    }
    return ctx;
}

// A number of the frame open on `ctx`, wiped when `ctx` is freed: it may
// hold a padded secret.
BIGNUM* bignum_in(BN_CTX* ctx, ByteView big_endian) {
    BIGNUM* value = BN_CTX_get(ctx);
    if (value == nullptr ||
        BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), value) == nullptr) {
        throw_openssl_error("BN_bin2bn");
    }
    return value;
}

BIGNUM* new_bignum_in(BN_CTX* ctx) {
    BIGNUM* value = BN_CTX_get(ctx);
    if (value == nullptr) {
        throw_openssl_error("BN_CTX_get");
    }
    return value;
}

// 0x00 0x02, nonzero random bytes up to the 0x00 before the message, the
// message (RFC 8017 7.2.1 step 2).
void pkcs1_type2_block(ByteView message, unsigned char* block, std::size_t block_size) {
    const std::size_t padding = block_size - 3 - message.size();
    unsigned char* random = block + 2;
    block[0] = 0x00;
    block[1] = 0x02;
    random_bytes(random, padding);
    // A zero byte is redrawn until it is not: each byte uniform in 1..255.
    for (std::size_t i = 0; i < padding; ++i) {
        while (random[i] == 0) {
            random_bytes(random + i, 1);
        }
    }
    random[padding] = 0x00;
    if (!message.empty()) {
        std::memcpy(random + padding + 1, message.data(), message.size());
    }
}

}  // namespace

Bytes pkcs1v15_encrypt(const RsaPublicKey& key, ByteView message) {
    const std::size_t block_size = key.size_in_bytes();
    if (message.size() + kPkcs1Overhead > block_size) {
        throw_value_error("Plaintext is too long.");
    }
    SecretBytes block(block_size);
    pkcs1_type2_block(message, block.data(), block_size);
    return public_encrypt_block(key, block.view());
}

Bytes public_encrypt_block(const RsaPublicKey& key, ByteView block) {
    const std::size_t block_size = key.size_in_bytes();
    if (block.size() != block_size) {
        throw_value_error("RSA block of " + std::to_string(block.size()) + " bytes, not " +
                          std::to_string(block_size));
    }
    Bytes encrypted(block_size);
    if (!key.power().within_openssl_limits()) {
        // OpenSSL's own refusal, with its reason.
        if (legacy::unpadded_public_encrypt(key.rsa(), block, encrypted.data()) < 0) {
            throw_openssl_error("RSA encryption");
        }
        return encrypted;
    }
    const BnCtxPtr ctx = new_bn_ctx();
    const BnCtxFrame frame(ctx.get());
    const BIGNUM* value = bignum_in(ctx.get(), block);
    if (BN_ucmp(value, legacy::modulus_of(key.rsa())) >= 0) {
        throw_value_error("RSA block is not below the modulus");
    }
    BIGNUM* result = new_bignum_in(ctx.get());
    key.power().raise(result, value, ctx.get());
    if (BN_bn2binpad(result, encrypted.data(), static_cast<int>(block_size)) < 0) {
        throw_openssl_error("BN_bn2binpad");
    }
    return encrypted;
}

Bytes raw_public_open(const RsaPublicKey& key, ByteView ciphertext) {
    if (ciphertext.size() > INT_MAX) {
        throw_value_error("Ciphertext is too long.");
    }
    const BnCtxPtr ctx = new_bn_ctx();
    const BnCtxFrame frame(ctx.get());
    BIGNUM* value = bignum_in(ctx.get(), ciphertext);
    const BIGNUM* modulus = legacy::modulus_of(key.rsa());
    if (BN_ucmp(value, modulus) >= 0 && BN_mod(value, value, modulus, ctx.get()) != 1) {
        throw_openssl_error("RSA public-key operation");
    }
    BIGNUM* opened = new_bignum_in(ctx.get());
    key.power().raise(opened, value, ctx.get());
    // BN_num_bytes is 0 for zero, which is still written as one byte.
    Bytes result(static_cast<std::size_t>(std::max(BN_num_bytes(opened), 1)));
    if (BN_bn2binpad(opened, result.data(), static_cast<int>(result.size())) < 0) {
        throw_openssl_error("BN_bn2binpad");
    }
    return result;
}

}  // namespace keltra::crypto
