// An RSA public key held by OpenSSL, with the two ways of importing it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/bytes.hpp"
#include "crypto/openssl_handles.hpp"
#include "crypto/rsa_public_power.hpp"

namespace keltra::crypto {

class RsaPublicKey {
  public:
    // PEM or DER, SubjectPublicKeyInfo or PKCS#1 RSAPublicKey. Anything else,
    // a private key and a key of another algorithm included, throws
    // Error(Value). So do numbers that are no RSA key: a modulus or exponent
    // that is even or not above 1 (with e = 1 a wrapped text stays readable).
    static RsaPublicKey import_any(ByteView data);

    // The strict reading: the first "-----BEGIN PUBLIC KEY-----" line (lines
    // are compared with surrounding white space stripped) up to its END line;
    // lines holding ':' inside the block are skipped, the rest is decoded with
    // the lenient Base64 rules and must be a SubjectPublicKeyInfo. Text before
    // and after the block is ignored. No block, a second BEGIN before the END,
    // a missing END, a non-ASCII byte anywhere, a damaged block or numbers
    // that are no RSA key (as for import_any) throw Error(Value); a key of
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
    // The key's RSA object, owned by the key. Never null.
    const RSA* rsa() const noexcept { return rsa_; }
    // x^e mod n on the key's numbers, its Montgomery values kept with the key.
    const RsaPublicPower& power() const noexcept { return *power_; }

  private:
    explicit RsaPublicKey(EVP_PKEY* key);
    PkeyPtr key_;
    const RSA* rsa_;
    std::unique_ptr<const RsaPublicPower> power_;  // not movable itself
};

}  // namespace keltra::crypto
