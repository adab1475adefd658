// RSA and other key pairs made by OpenSSL for the RSA tests, and the
// encodings and private-key operations the tests check our code against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "test_crypto_support.hpp"

namespace crypto_test {

// Picks the form of OpenSSL's variadic call: a non-zero rsa_bits passes a size, otherwise a curve
// passes its name, and with neither the type stands alone. The size must stay a std::size_t,
// because OpenSSL reads that type from the argument list and nothing converts it.
inline PkeyPtr generated_key(const char* type, std::size_t rsa_bits, const char* curve) {
    EVP_PKEY* key = rsa_bits != 0      ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, rsa_bits)
                    : curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    CHECK(key != nullptr);
    return PkeyPtr(key);
}

// Generated once per run: key generation is the slow part of these tests.
inline EVP_PKEY* rsa_1024() {
    // The static keeps ownership, so callers borrow the pointer and must not free it. The other
    // key functions here work the same way.
    static const PkeyPtr key = generated_key("RSA", 1024, nullptr);
    return key.get();
}
// A size that is no multiple of 8, for the rounding of bits to bytes.
inline EVP_PKEY* rsa_1100() {
    static const PkeyPtr key = generated_key("RSA", 1100, nullptr);
    return key.get();
}
// Exponent 3: the other small exponent in use.
inline EVP_PKEY* rsa_1024_e3() {
    // The one-call generator takes no exponent, so this key goes through a context. The && chain
    // stops at the first failing step, which leaves made null.
    static const PkeyPtr key = [] {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        BignumPtr three(BN_new());
        EVP_PKEY* made = nullptr;
        CHECK(ctx && three && BN_set_word(three.get(), 3) == 1 &&
              EVP_PKEY_keygen_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), three.get()) == 1 &&
              EVP_PKEY_keygen(ctx.get(), &made) == 1);
        return PkeyPtr(made);
    }();
    return key.get();
}
inline EVP_PKEY* ec_p256() {
    static const PkeyPtr key = generated_key("EC", 0, "P-256");
    return key.get();
}
inline EVP_PKEY* ed25519() {
    static const PkeyPtr key = generated_key("ED25519", 0, nullptr);
    return key.get();
}

// OpenSSL allocates the number because raw starts as null, and value then frees it. The bytes are
// big-endian with no leading zeros, so they compare directly with a modulus or exponent; the
// number zero would give no bytes.
inline Bytes bignum_bytes(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    CHECK(EVP_PKEY_get_bn_param(key, name, &raw) == 1);
    BignumPtr value(raw);
    Bytes bytes(value ? static_cast<std::size_t>(BN_num_bytes(value.get())) : 0);
    if (value) {
        BN_bn2bin(value.get(), bytes.data());
    }
    return bytes;
}

// Given a null output pointer, the i2d functions allocate the buffer themselves and return its
// size, or zero or less on failure. The bytes are copied out before owned releases that buffer.
template <typename Encoder>
Bytes der_of(EVP_PKEY* key, Encoder encode) {
    unsigned char* raw = nullptr;
    const int size = encode(key, &raw);
    CHECK(size > 0);
    OpensslPtr<unsigned char> owned(raw);
    return size > 0 ? Bytes(raw, raw + size) : Bytes{};
}

// SubjectPublicKeyInfo and PKCS#1 RSAPublicKey.
inline Bytes spki_der(EVP_PKEY* key) {
    return der_of(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
}
inline Bytes pkcs1_public_der(EVP_PKEY* key) {
    return der_of(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PublicKey(k, out); });
}
// PKCS#1 RSAPrivateKey.
inline Bytes pkcs1_private_der(EVP_PKEY* key) {
    return der_of(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });
}

// data points into the BIO's own memory, so the text is copied while the BIO still lives. The size
// is passed along because DER may contain zero bytes and nothing ends the buffer with one.
inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The label is written around the bytes without any look at them, which lets tests put a key under
// the wrong label.
inline std::string pem_block(const char* label, const Bytes& der) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    CHECK(PEM_write_bio(bio.get(), label, "", der.data(), static_cast<long>(der.size())) > 0);
    return bio_text(bio.get());
}

inline std::string spki_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    CHECK(PEM_write_bio_PUBKEY(bio.get(), key) == 1);
    return bio_text(bio.get());
}

// PKCS#8 PrivateKeyInfo, PEM ("PRIVATE KEY") and DER.
inline std::string pkcs8_private_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    CHECK(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    return bio_text(bio.get());
}
inline Bytes pkcs8_private_der(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // A null cipher and no password write the key unencrypted.
    CHECK(i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    const std::string der = bio_text(bio.get());
    return bytes_of(der);
}

// The private-key operation with the given padding, by OpenSSL.
inline Bytes private_decrypt(EVP_PKEY* key, ByteView in, int padding) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    // Goes in as the room in out, which is the full modulus size, and comes back as the length of
    // the message: a 24-byte message under a 512-bit key takes it from 64 to 24.
    std::size_t size = out.size();
    const bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
                    EVP_PKEY_decrypt(ctx.get(), out.data(), &size, in.data(), in.size()) == 1;
    CHECK(ok);
    out.resize(ok ? size : 0);
    return out;
}

}  // namespace crypto_test
