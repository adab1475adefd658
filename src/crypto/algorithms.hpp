// The OpenSSL algorithm objects fetched once for the life of the module: an
// implicit fetch on every call costs more than the cipher work itself.
#pragma once

#include <memory>

#include <openssl/evp.h>

namespace keltra::crypto {

struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

class Algorithms {
  public:
    // Throws Error(Value) with the OpenSSL reason when a fetch fails.
    Algorithms();

    const EVP_CIPHER* aes_192_cbc() const noexcept { return aes_192_cbc_.get(); }
    const EVP_CIPHER* aes_256_cbc() const noexcept { return aes_256_cbc_.get(); }
    const EVP_MD* md5() const noexcept { return md5_.get(); }

  private:
    std::unique_ptr<EVP_CIPHER, CipherFree> aes_192_cbc_;
    std::unique_ptr<EVP_CIPHER, CipherFree> aes_256_cbc_;
    std::unique_ptr<EVP_MD, MdFree> md5_;
};

}  // namespace keltra::crypto
