// The OpenSSL algorithm objects fetched once for the life of the module: an
// implicit fetch on every call costs more than the cipher work itself.
#pragma once

#include <openssl/evp.h>

#include "crypto/openssl_handles.hpp"

namespace keltra::crypto {

class Algorithms {
  public:
    // Throws Error(Value) with the OpenSSL reason when a fetch fails.
    Algorithms();

    const EVP_CIPHER* aes_192_cbc() const noexcept { return aes_192_cbc_.get(); }
    const EVP_CIPHER* aes_256_cbc() const noexcept { return aes_256_cbc_.get(); }
    const EVP_MD* md5() const noexcept { return md5_.get(); }

  private:
    CipherPtr aes_192_cbc_;
    CipherPtr aes_256_cbc_;
    MdPtr md5_;
};

}  // namespace keltra::crypto
