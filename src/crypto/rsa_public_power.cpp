#include "crypto/rsa_public_power.hpp"

#include <openssl/rsa.h>

#include "crypto/openssl_error.hpp"

namespace keltra::crypto {

namespace {

// Up to this size BN_mod_exp_mont uses windows of one bit, the same squarings
// and multiplications as below; for longer exponents its wider windows save
// multiplications.
constexpr int kMaxBinaryExponentBits = 23;

void require(bool done) {
    if (!done) {
        throw_openssl_error("RSA public-key operation");
    }
}

}  // namespace

RsaPublicPower::RsaPublicPower(const BIGNUM* modulus, const BIGNUM* exponent) noexcept
    : modulus_(modulus), exponent_(exponent) {
    const int modulus_bits = BN_num_bits(modulus);
    const int exponent_bits = BN_num_bits(exponent);
    within_openssl_limits_ = modulus_bits <= OPENSSL_RSA_MAX_MODULUS_BITS &&
                             BN_ucmp(modulus, exponent) > 0 &&
                             (modulus_bits <= OPENSSL_RSA_SMALL_MODULUS_BITS ||
                              exponent_bits <= OPENSSL_RSA_MAX_PUBEXP_BITS);
    // The last step below multiplies by the plain value, so e must be odd.
    binary_ = BN_is_odd(exponent) && exponent_bits >= 2 && exponent_bits <= kMaxBinaryExponentBits;
}

BN_MONT_CTX* RsaPublicPower::montgomery(BN_CTX* ctx) const {
    // A throw leaves the flag unset, so the next call tries again.
    std::call_once(montgomery_made_, [&] {
        MontCtxPtr made(BN_MONT_CTX_new());
        if (!made || BN_MONT_CTX_set(made.get(), modulus_, ctx) != 1) {
            throw_openssl_error("BN_MONT_CTX_set");
        }
        montgomery_ = std::move(made);
    });
    return montgomery_.get();
}

void RsaPublicPower::raise(BIGNUM* result, const BIGNUM* value, BN_CTX* ctx) const {
    BN_MONT_CTX* mont = montgomery(ctx);
    if (!binary_) {
        require(BN_mod_exp_mont(result, value, exponent_, modulus_, ctx, mont) == 1);
        return;
    }
    const BnCtxFrame frame(ctx);
    BIGNUM* base = BN_CTX_get(ctx);  // value * R mod n
    require(base != nullptr && BN_to_montgomery(base, value, mont, ctx) == 1 &&
            BN_copy(result, base) != nullptr);
    // The bits below the top one, from the left. A Montgomery product of x*R
    // and a plain y is x*y: the last multiplication (e is odd) takes the plain
    // value and so also leaves the Montgomery form.
    for (int bit = BN_num_bits(exponent_) - 2; bit >= 0; --bit) {
        require(BN_mod_mul_montgomery(result, result, result, mont, ctx) == 1);
        if (BN_is_bit_set(exponent_, bit)) {
            require(BN_mod_mul_montgomery(result, result, bit == 0 ? value : base, mont, ctx) == 1);
        }
    }
}

}  // namespace keltra::crypto
