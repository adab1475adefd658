// Our public-key operation against OpenSSL's own RSA_public_encrypt without
// padding (deprecated, hence the define), bit for bit, on keys made from
// numbers: the operation needs no primes, so any odd modulus will do.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "crypto/rsa_ops.hpp"
#include "crypto/rsa_public_key.hpp"
#include "test_crypto_rsa_keys.hpp"

using namespace crypto_test;
using keltra::ErrorKind;
using keltra::crypto::public_encrypt_block;
using keltra::crypto::raw_public_open;
using keltra::crypto::RsaPublicKey;

namespace {

BignumPtr bignum_from(const Bytes& big_endian) {
    return BignumPtr(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

Bytes bytes_from(const BIGNUM* value, std::size_t size) {
    Bytes out(size);
    // Pads on the left to exactly `size` bytes; a value that does not fit returns -1 and fails the
    // check.
    CHECK(BN_bn2binpad(value, out.data(), static_cast<int>(size)) == static_cast<int>(size));
    return out;
}

// A random odd modulus of exactly `bits` bits.
Bytes random_modulus(int bits) {
    BignumPtr n(BN_new());
    // The forced top bit makes the bit length exact, which the refusal rows rely on when they step
    // one bit past a limit.
    CHECK(n && BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) == 1);
    return bytes_from(n.get(), static_cast<std::size_t>(BN_num_bytes(n.get())));
}

// A random odd exponent of exactly `bits` bits.
Bytes random_exponent(int bits) {
    // The same draw serves: top bit set for the exact length, lowest bit set for oddness.
    return random_modulus(bits);
}

Bytes number(unsigned long value) {
    BignumPtr n(BN_new());
    CHECK(n && BN_set_word(n.get(), value) == 1);
    return bytes_from(n.get(), static_cast<std::size_t>(BN_num_bytes(n.get())));
}

RsaPublicKey key_of(const Bytes& n, const Bytes& e) {
    keltra::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
    // Both must outlive OSSL_PARAM_BLD_to_param, because the builder stores pointers to them and
    // copies their bytes only there.
    const BignumPtr bn_n = bignum_from(n);
    const BignumPtr bn_e = bignum_from(e);
    CHECK(bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
          OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1);
    keltra::Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    CHECK(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
          EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1);
    // Takes over the raw handle, so it is freed once the encoded form has been imported again.
    const PkeyPtr pkey(raw);
    return RsaPublicKey::import_any(spki_der(pkey.get()));
}

// OpenSSL's unpadded RSA, or its refusal's reason as "!reason".
Bytes reference(const RsaPublicKey& key, const Bytes& block, std::string& refusal) {
    // On refusal the reason goes into `refusal` and the result is empty. On success `refusal` is
    // left as it was, so callers pass in an empty string.
    Bytes out(key.size_in_bytes());
    const int written = RSA_public_encrypt(static_cast<int>(block.size()), block.data(), out.data(),
                                           const_cast<RSA*>(key.rsa()), RSA_NO_PADDING);
    if (written < 0) {
        // ERR_get_error removes the oldest entry and the clear below drops the others, so a later
        // look at the queue sees only what the code under test left there.
        const char* reason = ERR_reason_error_string(ERR_get_error());
        // The fallback keeps `refusal` non-empty, since callers tell a refusal by that.
        refusal = reason != nullptr ? reason : "?";
        ERR_clear_error();
        return {};
    }
    CHECK(static_cast<std::size_t>(written) == out.size());
    return out;
}

// Blocks of k bytes below n: the edges, small values (short numbers take
// OpenSSL's slower Montgomery path), a PKCS#1-like block and random ones.
std::vector<Bytes> blocks_for(const Bytes& n, int random_count) {
    const std::size_t k = n.size();
    const BignumPtr modulus = bignum_from(n);
    std::vector<Bytes> blocks;
    for (const unsigned long small : {0UL, 1UL, 2UL, 0xFFFFFFFFUL}) {
        // number(0) is empty and the others are a few bytes long; widening to k gives the full
        // block that unpadded RSA asks for.
        blocks.push_back(bytes_from(bignum_from(number(small)).get(), k));
    }
    // The two largest values below n, where a missing or surplus final reduction would show.
    for (const unsigned long below : {1UL, 2UL}) {
        BignumPtr value(BN_dup(modulus.get()));
        CHECK(value && BN_sub_word(value.get(), below) == 1);
        blocks.push_back(bytes_from(value.get(), k));
    }
    Bytes pkcs1_like(k, 0x5A);
    // A first byte of zero also guarantees a value below n.
    pkcs1_like[0] = 0x00;
    pkcs1_like[1] = 0x02;
    blocks.push_back(pkcs1_like);
    for (int i = 0; i < random_count; ++i) {
        BignumPtr value(BN_new());
        // The upper bound is exclusive, so n itself is never drawn.
        CHECK(value && BN_rand_range(value.get(), modulus.get()) == 1);
        blocks.push_back(bytes_from(value.get(), k));
    }
    return blocks;
}

}  // namespace

TEST_CASE("public_encrypt_block gives RSA_public_encrypt's bytes, unpadded, bit for bit") {
    struct Case {
        int modulus_bits;
        Bytes exponent;
        const char* exponent_name;
        int random_blocks;
    };
    // random_blocks comes on top of the seven fixed blocks, so the first row checks 19. The
    // exponents 2^23 - 1 and 2^23 + 1 contrast 23 one bits in a row with just two one bits; 1025,
    // 1100 and 3073 bits give moduli whose top byte is only partly used.
    const Case cases[] = {
        {512, number(3), "3", 12},
        {512, number(65537), "65537", 12},
        {512, random_exponent(511), "odd, 511 bits", 4},
        {1024, number(3), "3", 12},
        {1024, number(65537), "65537", 12},
        {1024, number((1UL << 23) - 1), "2^23 - 1", 6},
        {1024, number((1UL << 23) + 1), "2^23 + 1", 6},
        {1024, random_exponent(64), "odd, 64 bits", 6},
        {1024, random_exponent(1023), "odd, 1023 bits", 2},
        {1025, number(65537), "65537", 12},
        {1100, number(3), "3", 8},
        {1100, number(65537), "65537", 8},
        {2048, number(3), "3", 6},
        {2048, number(65537), "65537", 6},
        {2048, random_exponent(200), "odd, 200 bits", 2},
        {3072, number(65537), "65537", 4},
        {3072, random_exponent(100), "odd, 100 bits", 2},
        {3073, number(65537), "65537", 3},
        {4096, number(3), "3", 3},
        {4096, number(65537), "65537", 3},
        {4096, random_exponent(64), "odd, 64 bits", 2},
    };
    for (const auto& row : cases) {
        const std::string label = std::to_string(row.modulus_bits) + "-bit, e " + row.exponent_name;
        const Bytes n = random_modulus(row.modulus_bits);
        const RsaPublicKey key = key_of(n, row.exponent);
        for (const Bytes& block : blocks_for(n, row.random_blocks)) {
            std::string refusal;
            const Bytes expected = reference(key, block, refusal);
            // Without this, a refused reference would hand back empty bytes and the comparison
            // below would blame the wrong side.
            CHECK_ROW(label, refusal.empty());
            CHECK_ROW(label, public_encrypt_block(key, block) == expected);
            // The opening operation is the same power, its output unpadded.
            Bytes opened = raw_public_open(key, block);
            // raw_public_open drops leading zeros, so they are put back: a one-byte result under a
            // 128-byte modulus gets 127 of them.
            opened.insert(opened.begin(), expected.size() - opened.size(), 0x00);
            CHECK_ROW(label, opened == expected);
        }
    }
}

TEST_CASE("public_encrypt_block refuses what RSA_public_encrypt refuses, with its reason") {
    struct Case {
        const char* name;
        Bytes n;
        Bytes e;
    };
    // Shared by two rows, so that one of them can use the very same number as modulus and
    // exponent.
    const Bytes n_1024 = random_modulus(1024);
    // The rows go just past OpenSSL's limits: 64 exponent bits for a modulus over 3072 bits, an
    // exponent below the modulus, and 16384 modulus bits. A 1025-bit exponent exceeds every
    // 1024-bit modulus.
    const Case cases[] = {
        {"exponent of 65 bits, 4096-bit modulus", random_modulus(4096), random_exponent(65)},
        {"exponent of 65 bits, 3073-bit modulus", random_modulus(3073), random_exponent(65)},
        {"exponent above the modulus", n_1024, random_exponent(1025)},
        {"exponent equal to the modulus", n_1024, n_1024},
        {"modulus of 16385 bits", random_modulus(16385), number(65537)},
    };
    for (const auto& row : cases) {
        const RsaPublicKey key = key_of(row.n, row.e);
        // The block is the number 2 in k bytes, valid for each of these moduli, so a refusal can
        // only come from the key.
        Bytes block(key.size_in_bytes(), 0x00);
        block.back() = 0x02;
        std::string refusal;
        // The call must stand first: it fills the `refusal` that the second operand reads.
        CHECK_ROW(row.name, reference(key, block, refusal).empty() && !refusal.empty());
        CHECK_ERROR_LABELLED(row.name, public_encrypt_block(key, block), ErrorKind::Value,
                             "RSA encryption: " + refusal);
        // The refusal must not leave an entry in this thread's OpenSSL error queue, where later
        // code could take it for its own failure.
        CHECK_ROW(row.name, ERR_peek_error() == 0);
    }
}

TEST_CASE("public_encrypt_block takes only k bytes below the modulus") {
    const Bytes n = random_modulus(1024);
    const RsaPublicKey key = key_of(n, number(65537));
    const BignumPtr modulus = bignum_from(n);
    BignumPtr plus_two(BN_dup(modulus.get()));
    CHECK(plus_two && BN_add_word(plus_two.get(), 2) == 1);
    struct Case {
        const char* name;
        Bytes block;
        const char* error;
    };
    // Length and value are separate rules: 127 bytes of 0x01 are below n and 129 zero bytes are
    // just zero, yet both are refused. n + 2 is not reduced to 2, unlike in raw_public_open, which
    // accepts such input.
    const Case cases[] = {
        {"k - 1 bytes", Bytes(127, 0x01), "RSA block of 127 bytes, not 128"},
        {"k + 1 bytes", Bytes(129, 0x00), "RSA block of 129 bytes, not 128"},
        {"n", n, "not below the modulus"},
        {"n + 2", bytes_from(plus_two.get(), 128), "not below the modulus"},
        {"all ones", Bytes(128, 0xFF), "not below the modulus"},
    };
    for (const auto& row : cases) {
        CHECK_ERROR_LABELLED(row.name, public_encrypt_block(key, row.block), ErrorKind::Value,
                             row.error);
    }
}
