// The RSA public-key operation x^e mod n on the numbers of one key, with the
// Montgomery values of n made on first use and kept with the key.
//
// For the usual small exponents (3, 65537) it runs a plain left-to-right
// square-and-multiply over BN_mod_mul_montgomery, whose last multiplication
// also leaves the Montgomery form: about 11% fewer instructions than
// BN_mod_exp_mont (1024 bits, e = 65537: 75.7K against 85.3K), which starts
// with a multiplication by one and ends with a separate conversion. Only the
// exponent steers the sequence, and it is public: nothing here needs constant
// time.
#pragma once

#include <mutex>

#include <openssl/bn.h>

#include "crypto/openssl_handles.hpp"

namespace keltra::crypto {

class RsaPublicPower {
  public:
    // The key's own numbers, which outlive this object; n is odd and above 1.
    RsaPublicPower(const BIGNUM* modulus, const BIGNUM* exponent) noexcept;
    RsaPublicPower(const RsaPublicPower&) = delete;
    RsaPublicPower& operator=(const RsaPublicPower&) = delete;

    // True when RSA_public_encrypt takes these numbers: a modulus of at most
    // 16384 bits above e, and e of at most 64 bits if the modulus has more
    // than 3072.
    bool within_openssl_limits() const noexcept { return within_openssl_limits_; }

    // result = value^e mod n, for 0 <= value < n; `result` is not `value`.
    // Throws Error(Value) with OpenSSL's reason when OpenSSL fails.
    void raise(BIGNUM* result, const BIGNUM* value, BN_CTX* ctx) const;

  private:
    BN_MONT_CTX* montgomery(BN_CTX* ctx) const;

    const BIGNUM* modulus_;
    const BIGNUM* exponent_;
    bool within_openssl_limits_;
    bool binary_;  // square-and-multiply; else BN_mod_exp_mont's windows
    mutable std::once_flag montgomery_made_;
    mutable MontCtxPtr montgomery_;
};

}  // namespace keltra::crypto
