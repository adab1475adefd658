#include <algorithm>
#include <array>
#include <string>

#include <openssl/bn.h>

#include "crypto/rsa_ops.hpp"
#include "crypto/rsa_public_key.hpp"
#include "test_crypto_rsa_keys.hpp"

using namespace crypto_test;
using keltra::ErrorKind;
using keltra::crypto::pkcs1v15_encrypt;
using keltra::crypto::raw_public_open;
using keltra::crypto::RsaPublicKey;

namespace {

RsaPublicKey public_half(EVP_PKEY* pair) {
    return RsaPublicKey::import_any(spki_der(pair));
}

Bytes message_of(std::size_t size) {
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) {
        message[i] = static_cast<unsigned char>('a' + i % 26);
    }
    return message;
}

// A PKCS#1 v1.5 block of type 1: 0x00 0x01, 0xFF..., 0x00, payload.
Bytes type1_block(std::size_t block_size, const Bytes& payload) {
    Bytes block(block_size - payload.size(), 0xFF);
    block.front() = 0x00;
    block[1] = 0x01;
    block.back() = 0x00;
    block.insert(block.end(), payload.begin(), payload.end());
    return block;
}

// `a` + `b` for big-endian magnitudes.
Bytes big_sum(const Bytes& a, const Bytes& b) {
    BIGNUM* x = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr);
    BIGNUM* y = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    BignumPtr owned_x(x);
    BignumPtr owned_y(y);
    CHECK(x != nullptr && y != nullptr && BN_add(x, x, y) == 1);
    Bytes sum(static_cast<std::size_t>(BN_num_bytes(x)));
    BN_bn2bin(x, sum.data());
    return sum;
}

}  // namespace

TEST_CASE("pkcs1v15_encrypt takes up to k - 11 bytes and gives k bytes the private key opens") {
    struct Case {
        const char* name;
        EVP_PKEY* pair;
        std::size_t size;
        bool fits;
    };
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
        CHECK_ROW(row.name, private_decrypt(row.pair, ciphertext, RSA_PKCS1_PADDING) == message);
    }
}

TEST_CASE("pkcs1v15_encrypt pads at random: the same message twice gives two blocks") {
    const RsaPublicKey key = public_half(rsa_1024());
    const Bytes message = bytes_of("aB3dE6gH9jK2mN5pQ8sT1vW4");
    const Bytes first = pkcs1v15_encrypt(key, message);
    const Bytes second = pkcs1v15_encrypt(key, message);
    CHECK(first != second);
    CHECK(private_decrypt(rsa_1024(), first, RSA_PKCS1_PADDING) == message);
    CHECK(private_decrypt(rsa_1024(), second, RSA_PKCS1_PADDING) == message);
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
        const std::size_t padding = key.size_in_bytes() - 3 - row.size;
        CHECK_ROW(row.name, block.size() == key.size_in_bytes());
        CHECK_ROW(row.name, block[0] == 0x00 && block[1] == 0x02 && block[2 + padding] == 0x00);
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
        for (std::size_t at = 2; at < 2 + 101; ++at) {
            ++counts[block[at]];
        }
    }
    CHECK(counts[0] == 0);
    const auto [fewest, most] = std::minmax_element(counts.begin() + 1, counts.end());
    CHECK(*fewest >= 41);
    CHECK(*most <= 149);
}

TEST_CASE("raw_public_open undoes the private-key operation on a type-1 block") {
    for (EVP_PKEY* pair : {rsa_1024(), rsa_1100()}) {
        const RsaPublicKey key = public_half(pair);
        const std::string label = std::to_string(key.size_in_bits()) + "-bit";
        const Bytes payload = bytes_of("Zx8Yw7Vu6Ts5Rq4Po3Nm2Lk1");
        const Bytes block = type1_block(key.size_in_bytes(), payload);
        const Bytes signature = private_decrypt(pair, block, RSA_NO_PADDING);
        CHECK_ROW(label, signature.size() == key.size_in_bytes());

        const Bytes opened = raw_public_open(key, signature);
        // The leading 0x00 is dropped: k - 1 bytes from 0x01 to the payload.
        CHECK_ROW(label, opened == Bytes(block.begin() + 1, block.end()));
        CHECK_ROW(label, opened.size() == key.size_in_bytes() - 1 && opened.front() == 0x01);

        // c and c + n open the same; leading zero bytes of c do not matter.
        CHECK_ROW(label, raw_public_open(key, big_sum(signature, key.modulus())) == opened);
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
