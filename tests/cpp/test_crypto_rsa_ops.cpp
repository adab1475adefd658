/*
 * Tests the RSA public-key operations with OpenSSL as the judge: pkcs1v15_encrypt by opening its
 * output with the private key, raw_public_open by undoing a private-key operation, by fixed small
 * results and by comparison with OpenSSL's unpadded encryption. Keys come in two ways: public_half
 * takes the public part of a fixture pair, for tests where the private key must answer, and key_of
 * builds a key from bare numbers where no private key is needed. Numbers travel as big-endian
 * Bytes and become BIGNUMs only inside the helpers. Expected sizes follow k, the modulus length in
 * bytes rounded up: 128 for 1024 bits, 138 for 1100.
 */
#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "crypto/rsa_ops.hpp"
#include "crypto/rsa_public_key.hpp"
#include "test_crypto_rsa_keys.hpp"

using namespace crypto_test;
using keltra::ErrorKind;
using keltra::crypto::pkcs1v15_encrypt;
using keltra::crypto::raw_public_open;
using keltra::crypto::RsaPublicKey;

namespace {

// Goes through the encoded public key, so the result carries the modulus and exponent but nothing
// of the private half; the tests keep the pair itself for decrypting.
RsaPublicKey public_half(EVP_PKEY* pair) {
    return RsaPublicKey::import_any(spki_der(pair));
}

// The content depends on the size alone, so a check can rebuild the expected message instead of
// storing it. Size 27 gives a to z and then a again.
Bytes message_of(std::size_t size) {
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) {
        message[i] = static_cast<unsigned char>('a' + i % 26);
    }
    return message;
}

// A PKCS#1 v1.5 block of type 1: 0x00 0x01, 0xFF..., 0x00, payload.
Bytes type1_block(std::size_t block_size, const Bytes& payload) {
    // The fill length counts the three marker bytes too: k = 128 with 24 payload bytes starts as
    // 104 bytes of 0xFF, of which 101 stay 0xFF. The payload must leave room for the markers, so
    // it may be at most block_size - 3 bytes.
    Bytes block(block_size - payload.size(), 0xFF);
    block.front() = 0x00;
    block[1] = 0x01;
    // Must come before the insert: at this point back() is the separator's place, afterwards it
    // would be the payload's last byte.
    block.back() = 0x00;
    block.insert(block.end(), payload.begin(), payload.end());
    return block;
}

// `a` + `b` for big-endian magnitudes.
Bytes big_sum(const Bytes& a, const Bytes& b) {
    BIGNUM* x = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr);
    BIGNUM* y = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    // Both numbers get an owner before the check, so they are released however the function is
    // left.
    BignumPtr owned_x(x);
    BignumPtr owned_y(y);
    CHECK(x != nullptr && y != nullptr && BN_add(x, x, y) == 1);
    // Sized from the sum and not from the operands, because a carry can make it one byte longer
    // than either: FF + 01 gives 01 00.
    Bytes sum(static_cast<std::size_t>(BN_num_bytes(x)));
    BN_bn2bin(x, sum.data());
    return sum;
}

BignumPtr bignum_from(const Bytes& big_endian) {
    return BignumPtr(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

Bytes bytes_from(const BIGNUM* value, std::size_t size) {
    Bytes out(size);
    // BN_bn2binpad fills with zeros on the left up to `size` and returns -1 when the value needs
    // more room, so the check also catches a size that is too small.
    CHECK(BN_bn2binpad(value, out.data(), static_cast<int>(size)) == static_cast<int>(size));
    return out;
}

// A random odd number of exactly `bits` bits: a modulus or an exponent. The
// public-key operation needs no primes.
Bytes random_odd(int bits) {
    BignumPtr n(BN_new());
    // TOP_ONE sets the highest bit, which makes the length exact: 1025 bits always give 129 bytes,
    // the first of them 0x01. The lowest bit is set because Montgomery arithmetic needs an odd
    // modulus.
    CHECK(n && BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) == 1);
    return bytes_from(n.get(), static_cast<std::size_t>(BN_num_bytes(n.get())));
}

Bytes number(unsigned long value) {
    BignumPtr n(BN_new());
    CHECK(n && BN_set_word(n.get(), value) == 1);
    // Shortest form: 65537 becomes 01 00 01, and zero becomes no bytes at all, which bignum_from
    // reads back as zero.
    return bytes_from(n.get(), static_cast<std::size_t>(BN_num_bytes(n.get())));
}

RsaPublicKey key_of(const Bytes& n, const Bytes& e) {
    keltra::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to these numbers and reads them only in OSSL_PARAM_BLD_to_param,
    // so they have to live until that call is done.
    const BignumPtr bn_n = bignum_from(n);
    const BignumPtr bn_e = bignum_from(e);
    CHECK(bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
          OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1);
    keltra::Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    // With the EVP_PKEY_PUBLIC_KEY selection n and e are enough; no primes or private exponent are
    // asked for.
    CHECK(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
          EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1);
    const PkeyPtr pkey(raw);
    // The finished key is encoded and imported again, so number-made keys enter through the same
    // import_any as the fixture keys.
    return RsaPublicKey::import_any(spki_der(pkey.get()));
}

// OpenSSL's unpadded RSA of a block of k bytes below n.
Bytes unpadded_rsa(const RsaPublicKey& key, const Bytes& block) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    Bytes out(key.size_in_bytes());
    // In and out parameter: the room in `out` before the call, the bytes written after it. Without
    // padding the result fills all k bytes, leading zeros included, which the last condition
    // confirms.
    std::size_t size = out.size();
    CHECK(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
          EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
          EVP_PKEY_encrypt(ctx.get(), out.data(), &size, block.data(), block.size()) == 1 &&
          size == out.size());
    return out;
}

// Blocks of k bytes below n: the edges, small values (one-word numbers take
// OpenSSL's other exponentiation), a PKCS#1-like block and random ones.
std::vector<Bytes> blocks_for(const Bytes& n, int random_count) {
    const std::size_t k = n.size();
    const BignumPtr modulus = bignum_from(n);
    std::vector<Bytes> blocks;
    // 0 and 1 stay themselves under any exponent. Each value is widened to k bytes, since unpadded
    // RSA takes full-length blocks only.
    for (const unsigned long small : {0UL, 1UL, 2UL, 0xFFFFFFFFUL}) {
        blocks.push_back(bytes_from(bignum_from(number(small)).get(), k));
    }
    // n - 1 and n - 2 are the largest inputs still allowed. As n - 1 is -1 modulo n, an odd
    // exponent gives n - 1 back.
    for (const unsigned long below : {1UL, 2UL}) {
        BignumPtr value(BN_dup(modulus.get()));
        CHECK(value && BN_sub_word(value.get(), below) == 1);
        blocks.push_back(bytes_from(value.get(), k));
    }
    Bytes pkcs1_like(k, 0x5A);
    // The leading zero byte also keeps the block below n, whose own first byte is never zero in
    // shortest form.
    pkcs1_like[0] = 0x00;
    pkcs1_like[1] = 0x02;
    blocks.push_back(pkcs1_like);
    for (int i = 0; i < random_count; ++i) {
        BignumPtr value(BN_new());
        // BN_rand_range draws from 0 up to but not including n, so the value needs no further
        // reduction.
        CHECK(value && BN_rand_range(value.get(), modulus.get()) == 1);
        blocks.push_back(bytes_from(value.get(), k));
    }
    return blocks;
}

}  // namespace

TEST_CASE("pkcs1v15_encrypt takes up to k - 11 bytes and gives k bytes the private key opens") {
    struct Case {
        const char* name;
        EVP_PKEY* pair;
        std::size_t size;
        bool fits;
    };
    // The limit is k - 11, for three marker bytes and at least eight of padding: 128 - 11 = 117
    // and 138 - 11 = 127. The rows sit on both sides of it.
    const Case cases[] = {
        {"1024-bit, empty", rsa_1024(), 0, true},
        {"1024-bit, 117 bytes", rsa_1024(), 117, true},
        {"1024-bit, 118 bytes", rsa_1024(), 118, false},
        {"1024-bit, 128 bytes", rsa_1024(), 128, false},
        {"1100-bit, 127 bytes", rsa_1100(), 127, true},
        {"1100-bit, 128 bytes", rsa_1100(), 128, false},
        {"1024-bit e = 3, 24 bytes", rsa_1024_e3(), 24, true},
        {"1024-bit e = 3, 117 bytes", rsa_1024_e3(), 117, true},
    };
    for (const auto& row : cases) {
        const RsaPublicKey key = public_half(row.pair);
        const Bytes message = message_of(row.size);
        if (!row.fits) {
            CHECK_ERROR_LABELLED(row.name, pkcs1v15_encrypt(key, message), ErrorKind::Value,
                                 "Plaintext is too long.");
            continue;
        }
        const Bytes ciphertext = pkcs1v15_encrypt(key, message);
        CHECK_ROW(row.name, ciphertext.size() == key.size_in_bytes());
        // OpenSSL strips the padding here, so a wrong block layout fails this check as surely as a
        // wrong power.
        CHECK_ROW(row.name, private_decrypt(row.pair, ciphertext, RSA_PKCS1_PADDING) == message);
    }
}

TEST_CASE("pkcs1v15_encrypt pads at random: the same message twice gives two blocks") {
    const RsaPublicKey key = public_half(rsa_1024());
    const Bytes message = bytes_of("aB3dE6gH9jK2mN5pQ8sT1vW4");
    const Bytes first = pkcs1v15_encrypt(key, message);
    const Bytes second = pkcs1v15_encrypt(key, message);
    // A 24-byte message in a 128-byte block leaves 101 random bytes, so two equal ciphertexts by
    // chance are out of the question.
    CHECK(first != second);
    CHECK(private_decrypt(rsa_1024(), first, RSA_PKCS1_PADDING) == message);
    CHECK(private_decrypt(rsa_1024(), second, RSA_PKCS1_PADDING) == message);
}

TEST_CASE("one key wraps from many threads at once, its first wrap included") {
    const RsaPublicKey key = public_half(rsa_1024());
    constexpr int kThreads = 8;
    constexpr int kWraps = 25;
    // Sized before any thread starts and not resized later, so each thread appends to its own
    // inner vector and no lock is needed. No wrap happens on this key before the threads run.
    std::vector<std::vector<Bytes>> wrapped(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            // Lengths 1 to 8 tell the threads apart, so a block mixed up between two threads
            // decrypts to the wrong message.
            const Bytes message = message_of(static_cast<std::size_t>(t) + 1);
            for (int i = 0; i < kWraps; ++i) {
                wrapped[t].push_back(pkcs1v15_encrypt(key, message));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Results are checked only after every join, when nothing writes to the vectors any more.
    for (int t = 0; t < kThreads; ++t) {
        CHECK_ROW("thread " + std::to_string(t), wrapped[t].size() == kWraps);
        for (const Bytes& block : wrapped[t]) {
            CHECK_ROW("thread " + std::to_string(t),
                      private_decrypt(rsa_1024(), block, RSA_PKCS1_PADDING) ==
                          message_of(static_cast<std::size_t>(t) + 1));
        }
    }
}

TEST_CASE("pkcs1v15_encrypt's block is 00 02, nonzero random bytes, 00, the message") {
    struct Case {
        const char* name;
        EVP_PKEY* pair;
        std::size_t size;
    };
    const Case cases[] = {
        {"1024-bit, empty", rsa_1024(), 0},
        {"1024-bit, 24 bytes", rsa_1024(), 24},
        {"1024-bit, 117 bytes: 8 padding bytes", rsa_1024(), 117},
        {"1100-bit, 127 bytes", rsa_1100(), 127},
    };
    for (const auto& row : cases) {
        const RsaPublicKey key = public_half(row.pair);
        const Bytes message = message_of(row.size);
        const Bytes block =
            private_decrypt(row.pair, pkcs1v15_encrypt(key, message), RSA_NO_PADDING);
        // What remains after 00, 02 and the separator: 128 - 3 - 24 = 101, and the largest
        // messages leave 8. The separator then sits at index 2 + 101 = 103 and the message starts
        // at 104.
        const std::size_t padding = key.size_in_bytes() - 3 - row.size;
        CHECK_ROW(row.name, block.size() == key.size_in_bytes());
        CHECK_ROW(row.name, block[0] == 0x00 && block[1] == 0x02 && block[2 + padding] == 0x00);
        // A zero among the padding bytes would be taken for the separator, and the message would
        // seem to start too early.
        CHECK_ROW(row.name, std::count(block.begin() + 2, block.begin() + 2 + padding, 0) == 0);
        CHECK_ROW(row.name, Bytes(block.begin() + 3 + padding, block.end()) == message);
    }
}

TEST_CASE("pkcs1v15_encrypt's padding bytes are uniform over 1..255") {
    // 240 blocks of 101 padding bytes: each value about 95 times (standard
    // deviation near 9.7). A zero byte mapped to a fixed value, or a byte
    // taken modulo 255, would give that value about 190 times.
    const RsaPublicKey key = public_half(rsa_1024());
    const Bytes message = message_of(24);
    std::array<int, 256> counts{};
    for (int i = 0; i < 240; ++i) {
        const Bytes block =
            private_decrypt(rsa_1024(), pkcs1v15_encrypt(key, message), RSA_NO_PADDING);
        // Indexes 2 to 102 are the padding of a 24-byte message in a 128-byte block; markers and
        // message must stay out of the count.
        for (std::size_t at = 2; at < 2 + 101; ++at) {
            ++counts[block[at]];
        }
    }
    CHECK(counts[0] == 0);
    // Index 0 is skipped, as zero may not occur and would always be the minimum.
    const auto [fewest, most] = std::minmax_element(counts.begin() + 1, counts.end());
    // The bounds lie 54 to either side of 95, about five and a half standard deviations, so chance
    // failures are very rare while a doubled value near 190 still fails.
    CHECK(*fewest >= 41);
    CHECK(*most <= 149);
}

TEST_CASE("raw_public_open undoes the private-key operation on a type-1 block") {
    for (EVP_PKEY* pair : {rsa_1024(), rsa_1100()}) {
        const RsaPublicKey key = public_half(pair);
        const std::string label = std::to_string(key.size_in_bits()) + "-bit";
        const Bytes payload = bytes_of("Zx8Yw7Vu6Ts5Rq4Po3Nm2Lk1");
        const Bytes block = type1_block(key.size_in_bytes(), payload);
        // Decrypting without padding is the bare private-key power, the same step that makes a
        // signature from a padded block.
        const Bytes signature = private_decrypt(pair, block, RSA_NO_PADDING);
        CHECK_ROW(label, signature.size() == key.size_in_bytes());

        const Bytes opened = raw_public_open(key, signature);
        // The leading 0x00 is dropped: k - 1 bytes from 0x01 to the payload.
        CHECK_ROW(label, opened == Bytes(block.begin() + 1, block.end()));
        CHECK_ROW(label, opened.size() == key.size_in_bytes() - 1 && opened.front() == 0x01);

        // c and c + n open the same; leading zero bytes of c do not matter.
        CHECK_ROW(label, raw_public_open(key, big_sum(signature, key.modulus())) == opened);
        // Three extra zeros make the input longer than k, so the length alone must not lead to a
        // refusal.
        Bytes padded(3, 0x00);
        padded.insert(padded.end(), signature.begin(), signature.end());
        CHECK_ROW(label, raw_public_open(key, padded) == opened);
    }
}

TEST_CASE("raw_public_open writes small values in the fewest bytes, zero as one byte") {
    const RsaPublicKey key = public_half(rsa_1024());
    struct Case {
        const char* name;
        Bytes ciphertext;
        Bytes opened;
    };
    // Inputs are taken as numbers modulo n: no bytes and 200 zero bytes both mean zero, n falls
    // back to 0 and n + 1 to 1.
    const Case cases[] = {
        {"empty", Bytes{}, Bytes{0x00}},
        {"zero", Bytes{0x00}, Bytes{0x00}},
        {"zeros", Bytes(200, 0x00), Bytes{0x00}},
        {"one", Bytes{0x01}, Bytes{0x01}},
        {"one after zeros", Bytes{0x00, 0x00, 0x01}, Bytes{0x01}},
        {"n", key.modulus(), Bytes{0x00}},
        {"n + 1", big_sum(key.modulus(), Bytes{0x01}), Bytes{0x01}},
    };
    for (const auto& row : cases) {
        CHECK_ROW(row.name, raw_public_open(key, row.ciphertext) == row.opened);
    }
}

TEST_CASE(
    "raw_public_open gives OpenSSL's unpadded RSA, in shortest form, for any key size and e") {
    struct Case {
        int modulus_bits;
        Bytes exponent;
        const char* exponent_name;
    };
    // The sizes cover whole and partial top bytes, 1025 bits being 129 bytes. The 4096-bit row
    // stays at 64 exponent bits, the most OpenSSL accepts once the modulus is over 3072 bits.
    const Case cases[] = {
        {512, number(3), "3"},
        {512, random_odd(511), "odd, 511 bits"},
        {1024, number(3), "3"},
        {1024, number(65537), "65537"},
        {1024, random_odd(64), "odd, 64 bits"},
        {1025, number(65537), "65537"},
        {2048, number(65537), "65537"},
        {3072, random_odd(100), "odd, 100 bits"},
        {4096, random_odd(64), "odd, 64 bits"},
    };
    for (const auto& row : cases) {
        const std::string label = std::to_string(row.modulus_bits) + "-bit, e " + row.exponent_name;
        const Bytes n = random_odd(row.modulus_bits);
        const RsaPublicKey key = key_of(n, row.exponent);
        for (const Bytes& block : blocks_for(n, 4)) {
            Bytes expected = unpadded_rsa(key, block);
            // The search stops before the last byte, so 00 00 05 becomes 05 while an all-zero
            // result keeps one 00, as raw_public_open writes it.
            const auto zeros = std::find_if(expected.begin(), expected.end() - 1,
                                            [](unsigned char byte) { return byte != 0; });
            expected.erase(expected.begin(), zeros);
            CHECK_ROW(label, raw_public_open(key, block) == expected);
        }
    }
}
