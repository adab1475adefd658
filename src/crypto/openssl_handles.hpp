// Owning wrappers for the OpenSSL objects the crypto core (and its tests)
// make, so every exit path, a throw included, frees them.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace keltra::crypto {

struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct BignumFree {
    void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
struct MontCtxFree {
    void operator()(BN_MONT_CTX* ctx) const noexcept { BN_MONT_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct OpensslFree {
    void operator()(void* memory) const noexcept { OPENSSL_free(memory); }
};

using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using MontCtxPtr = std::unique_ptr<BN_MONT_CTX, MontCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
// BN_CTX_start and BN_CTX_end around a scope: the numbers it takes with
// BN_CTX_get are given back at its end.
class BnCtxFrame {
  public:
    explicit BnCtxFrame(BN_CTX* ctx) noexcept : ctx_(ctx) { BN_CTX_start(ctx_); }
    BnCtxFrame(const BnCtxFrame&) = delete;
    BnCtxFrame& operator=(const BnCtxFrame&) = delete;
    ~BnCtxFrame() { BN_CTX_end(ctx_); }

  private:
    BN_CTX* ctx_;
};

// Memory OpenSSL allocated for the caller (names, headers, DER encodings).
template <typename T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

}  // namespace keltra::crypto
