// Owning wrappers for the OpenSSL objects the crypto core (and its tests)
// make, so every exit path, a throw included, frees them.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/owned.hpp"

namespace keltra::crypto {

// OPENSSL_free is a macro: it needs a function to be named.
inline void openssl_free(void* memory) noexcept {
    OPENSSL_free(memory);
}

using CipherPtr = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using MdPtr = Owned<EVP_MD, EVP_MD_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtxPtr = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using BnCtxPtr = Owned<BN_CTX, BN_CTX_free>;
using BioPtr = Owned<BIO, BIO_free>;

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
using OpensslPtr = std::unique_ptr<T, FreeWith<openssl_free>>;

}  // namespace keltra::crypto
