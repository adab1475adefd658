#include "crypto/rsa_ops.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "base/error.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/openssl_handles.hpp"

namespace keltra::crypto {

namespace {

// RSAES-PKCS1-v1_5 needs 0x00 0x02, at least 8 padding bytes and 0x00.
constexpr std::size_t kPkcs1Overhead = 11;

// A number of the frame open on `ctx`, wiped when `ctx` is freed.
BIGNUM* new_bignum_in(BN_CTX* ctx) {
    BIGNUM* value = BN_CTX_get(ctx);
    if (value == nullptr) {
        throw_openssl_error("BN_CTX_get");
    }
    return value;
}

}  // namespace

Bytes pkcs1v15_encrypt(const RsaPublicKey& key, ByteView message) {
    const std::size_t block_size = key.size_in_bytes();
    if (message.size() + kPkcs1Overhead > block_size) {
        throw_value_error("Plaintext is too long.");
    }
    const PkeyCtxPtr context = key.new_encryption_context();
    // OpenSSL reads no byte of an empty message, but wants a pointer.
    const unsigned char none = 0;
    Bytes encrypted(block_size);
    std::size_t written = encrypted.size();
    if (EVP_PKEY_encrypt(context.get(), encrypted.data(), &written,
                         message.empty() ? &none : message.data(), message.size()) != 1) {
        throw_openssl_error("RSA encryption");
    }
    if (written != block_size) {
        throw_value_error("RSA encryption gave " + std::to_string(written) + " bytes, not " +
                          std::to_string(block_size));
    }
    return encrypted;
}

Bytes raw_public_open(const RsaPublicKey& key, ByteView ciphertext) {
    if (ciphertext.size() > INT_MAX) {
        throw_value_error("Ciphertext is too long.");
    }
    const BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) {
        throw_openssl_error("BN_CTX_new");
    }
    const BnCtxFrame frame(ctx.get());
    BIGNUM* value = new_bignum_in(ctx.get());
    BIGNUM* opened = new_bignum_in(ctx.get());
    if (BN_bin2bn(ciphertext.data(), static_cast<int>(ciphertext.size()), value) == nullptr ||
        BN_nnmod(value, value, key.n(), ctx.get()) != 1 ||
        BN_mod_exp(opened, value, key.e(), key.n(), ctx.get()) != 1) {
        throw_openssl_error("RSA public-key operation");
    }
    // BN_num_bytes is 0 for zero, which is still written as one byte.
    Bytes result(static_cast<std::size_t>(std::max(BN_num_bytes(opened), 1)));
    if (BN_bn2binpad(opened, result.data(), static_cast<int>(result.size())) < 0) {
        throw_openssl_error("BN_bn2binpad");
    }
    return result;
}

}  // namespace keltra::crypto
