// An RSA public key held by OpenSSL, with the two ways of importing it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "base/bytes.hpp"
#include "crypto/openssl_handles.hpp"

namespace keltra::crypto {

class RsaPublicKey {
  public:
    // PEM or DER, SubjectPublicKeyInfo or PKCS#1 RSAPublicKey. Anything else,
    // a private key and a key of another algorithm included, throws
    // Error(Value). So do numbers that are no RSA key: a modulus or exponent
    // that is even or not above 1 (with e = 1 a wrapped text stays readable),
    // and numbers OpenSSL will not encrypt with: a modulus of more than 3072
    // bits with an exponent of more than 64.
    static RsaPublicKey import_any(ByteView data);

    // The strict reading: the first "-----BEGIN PUBLIC KEY-----" line (lines
    // are compared with surrounding white space stripped) up to its END line;
    // lines holding ':' inside the block are skipped, the rest is decoded with
    // the lenient Base64 rules and must be a SubjectPublicKeyInfo. Text before
    // and after the block is ignored. No block, a second BEGIN before the END,
    // a missing END, a non-ASCII byte anywhere, a damaged block or numbers
    // that are refused (as for import_any) throw Error(Value); a key of
    // another algorithm throws Error(Type).
    static RsaPublicKey import_spki_pem(ByteView text);

    // Big-endian magnitudes, no leading zero bytes.
    Bytes modulus() const;
    Bytes public_exponent() const;
    std::size_t size_in_bits() const noexcept;
    std::size_t size_in_bytes() const noexcept { return (size_in_bits() + 7) / 8; }
    // SubjectPublicKeyInfo PEM, "-----BEGIN PUBLIC KEY-----" ... with a final
    // line feed.
    std::string export_pem() const;

    EVP_PKEY* get() const noexcept { return key_.get(); }
    // The key's numbers, n odd above 1 and e odd above 1.
    const BIGNUM* n() const noexcept { return n_.get(); }
    const BIGNUM* e() const noexcept { return e_.get(); }

    // A context of the caller's own for RSAES-PKCS1-v1_5 encryption with this
    // key. Setting one up fetches OpenSSL's method and hands the key to its
    // provider, about a quarter of a 1024-bit wrap; so one is set up on first
    // use and each call gets a duplicate. Not on import: most keys imported
    // (those of decrypt_with_public_key) never encrypt.
    PkeyCtxPtr new_encryption_context() const;

  private:
    // Set up on first use, then only duplicated, under the mutex: a context
    // is never used by two threads at once.
    struct EncryptionTemplate {
        std::mutex mutex;
        PkeyCtxPtr context;
    };

    RsaPublicKey(PkeyPtr key, BignumPtr n, BignumPtr e);

    PkeyPtr key_;
    BignumPtr n_;
    BignumPtr e_;
    std::unique_ptr<EncryptionTemplate> encryption_;  // a mutex cannot move
};

}  // namespace keltra::crypto
