// The numbers a public key may hold: both readers refuse, in every encoding, a
// key whose modulus or exponent is even or not above 1, and one OpenSSL will
// not encrypt with (a modulus of more than 3072 bits with an exponent of more
// than 64); they take any other odd pair above 1 whatever its size.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto/rsa_ops.hpp"
#include "crypto/rsa_public_key.hpp"
#include "test_crypto_rsa_keys.hpp"

using namespace crypto_test;
using keltra::ErrorKind;
using keltra::crypto::pkcs1v15_encrypt;
using keltra::crypto::RsaPublicKey;

namespace {

// A DER element with a definite length.
Bytes der(unsigned char tag, const Bytes& content) {
    // Lengths below 0x80 take a single byte. Longer ones take 0x80 plus the number of length
    // bytes, then the length itself, big-endian: 300 is 0x012C and becomes 82 01 2C. Inserting at
    // the front turns the low-byte-first loop into that order.
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        Bytes length;
        for (std::size_t size = content.size(); size != 0; size >>= 8) {
            length.insert(length.begin(), static_cast<unsigned char>(size & 0xFF));
        }
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The INTEGER contents of a non-negative big-endian magnitude.
Bytes unsigned_integer(const Bytes& magnitude) {
    // INTEGER is signed, so a first byte of 0x80 or more would read as negative and needs a 0x00
    // before it. A 1024-bit modulus thus grows from 128 to 129 bytes, while 01 00 01 stays as it
    // is. An empty magnitude becomes 00, which is zero.
    return magnitude.empty() || magnitude.front() >= 0x80 ? joined({0x00}, magnitude) : magnitude;
}

// The four encodings of the numbers n and e, given as INTEGER contents.
struct Encodings {
    Bytes pkcs1_der;
    Bytes spki_der;
    std::string pkcs1_pem;
    std::string spki_pem;
};

// Builds the DER by hand, so that numbers can be encoded which OpenSSL would never generate as a
// key. n and e go in unchanged: a magnitude with its top bit set must pass through
// unsigned_integer first.
Encodings encodings_of(const Bytes& n, const Bytes& e) {
    const Bytes rsa_encryption = from_hex("300d06092a864886f70d0101010500");
    const Bytes pkcs1 = der(0x30, joined(der(0x02, n), der(0x02, e)));
    // The 0x00 before the inner key is the BIT STRING's count of unused bits, not part of the key.
    const Bytes spki = der(0x30, joined(rsa_encryption, der(0x03, joined({0x00}, pkcs1))));
    return {pkcs1, spki, pem_block("RSA PUBLIC KEY", pkcs1), pem_block("PUBLIC KEY", spki)};
}

// The four encodings as import_any's inputs, each with its name.
std::vector<std::pair<std::string, Bytes>> import_inputs(const Encodings& key) {
    return {{"PKCS#1 DER", key.pkcs1_der},
            {"SPKI DER", key.spki_der},
            {"PKCS#1 PEM", bytes_of(key.pkcs1_pem)},
            {"SPKI PEM", bytes_of(key.spki_pem)}};
}

// 512 bits is the smallest key OpenSSL makes.
EVP_PKEY* rsa_512() {
    static const PkeyPtr key = generated_key("RSA", 512, nullptr);
    return key.get();
}

// 2^8192 - 1: odd, 8192 bits. Making a real key of that size takes too long
// for a test; the readers and the wrap only see the numbers.
Bytes modulus_8192() {
    return Bytes(1024, 0xFF);
}

Bytes modulus_1024() {
    return bignum_bytes(rsa_1024(), OSSL_PKEY_PARAM_RSA_N);
}

// An RSA modulus is odd, being a product of odd primes, so flipping the last bit makes it even and
// changes nothing else, the bit length included.
Bytes with_last_bit_flipped(Bytes number) {
    number.back() ^= 0x01;
    return number;
}

// 2^bits - 1: odd, exactly `bits` bits.
Bytes all_ones(std::size_t bits) {
    // Rounds up to whole bytes, then trims the first one to the bits left over. 3073 bits take 385
    // bytes with a first byte of 0x01; 101 bits take 13 bytes with a first byte of 0x1F.
    Bytes number((bits + 7) / 8, 0xFF);
    if (bits % 8 != 0) {
        number.front() = static_cast<unsigned char>((1U << (bits % 8)) - 1);
    }
    return number;
}

}  // namespace

TEST_CASE("keys whose numbers are no RSA key are refused in every encoding") {
    const Bytes n = unsigned_integer(modulus_1024());
    const Bytes e = from_hex("010001");
    struct Case {
        const char* name;
        Bytes n;
        Bytes e;
    };
    // These are INTEGER contents already, so they go to encodings_of as they stand. Apart from the
    // modulus 0 row, each row spoils one number and keeps the other valid, so a refusal points to
    // that number.
    const Case cases[] = {
        {"exponent 1", n, from_hex("01")},
        {"exponent 2", n, from_hex("02")},
        {"even exponent 65536", n, from_hex("010000")},
        {"exponent 0", n, from_hex("00")},
        {"even modulus", unsigned_integer(with_last_bit_flipped(modulus_1024())), e},
        {"modulus 1", from_hex("01"), e},
        {"modulus 0", from_hex("00"), from_hex("11")},
    };
    for (const auto& row : cases) {
        const Encodings key = encodings_of(row.n, row.e);
        const std::string name = row.name;
        for (const auto& [form, data] : import_inputs(key)) {
            CHECK_ERROR_LABELLED(name + ", " + form, RsaPublicKey::import_any(data),
                                 ErrorKind::Value, "RSA key format is not supported");
            CHECK_ROW(name + ", " + form, ERR_peek_error() == 0);
        }
        // The strict reader sees the same numbers but words its refusal differently, calling the
        // key damaged.
        CHECK_ERROR_LABELLED(name + ", strict reader",
                             RsaPublicKey::import_spki_pem(bytes_of(key.spki_pem)),
                             ErrorKind::Value, "damaged public key");
        CHECK_ROW(name + ", strict reader", ERR_peek_error() == 0);
    }
}

TEST_CASE("any odd modulus and exponent above 1 are taken, from 512 to 8192 bits and more") {
    struct Case {
        const char* name;
        Bytes n;
        Bytes e;
        std::size_t bits;
    };
    // These are bare magnitudes, made into INTEGER contents in the loop. Modulus 5 is binary 101,
    // hence 3 bits, and its 17-bit exponent shows that the exponent need not be the smaller
    // number.
    const Case cases[] = {
        {"512-bit key", bignum_bytes(rsa_512(), OSSL_PKEY_PARAM_RSA_N),
         bignum_bytes(rsa_512(), OSSL_PKEY_PARAM_RSA_E), 512},
        {"8192-bit modulus", modulus_8192(), from_hex("010001"), 8192},
        {"exponent 3", modulus_1024(), from_hex("03"), 1024},
        {"exponent longer than the modulus", from_hex("05"), from_hex("010001"), 3},
    };
    for (const auto& row : cases) {
        const Encodings key = encodings_of(unsigned_integer(row.n), unsigned_integer(row.e));
        const std::string name = row.name;
        for (const auto& [form, data] : import_inputs(key)) {
            const RsaPublicKey imported = RsaPublicKey::import_any(data);
            // row.n has no sign byte although the encoded INTEGER may have one, so the reader must
            // have dropped it.
            CHECK_ROW(name + ", " + form, imported.modulus() == row.n);
            CHECK_ROW(name + ", " + form, imported.public_exponent() == row.e);
            CHECK_ROW(name + ", " + form, imported.size_in_bits() == row.bits);
        }
        const RsaPublicKey strict = RsaPublicKey::import_spki_pem(bytes_of(key.spki_pem));
        CHECK_ROW(name + ", strict reader",
                  strict.modulus() == row.n && strict.public_exponent() == row.e);
        CHECK_ROW(name, ERR_peek_error() == 0);
    }
}

TEST_CASE("a modulus over 3072 bits with an exponent over 64 bits is refused: no wrap would work") {
    struct Case {
        const char* name;
        std::size_t modulus_bits;
        std::size_t exponent_bits;
        bool taken;
    };
    // The rows stand on both sides of each limit. 3073 bits with 65 is refused, but 3072 with 101
    // and 3073 with 64 are taken, so a key is refused only when it passes both limits at once.
    const Case cases[] = {
        {"3073-bit, e of 65 bits", 3073, 65, false}, {"3073-bit, e of 101 bits", 3073, 101, false},
        {"4096-bit, e of 65 bits", 4096, 65, false}, {"3072-bit, e of 101 bits", 3072, 101, true},
        {"3073-bit, e of 64 bits", 3073, 64, true},  {"4096-bit, e of 64 bits", 4096, 64, true},
    };
    const Bytes message = bytes_of("AbCdEfGhIjKlMnOpQrStUvWx");
    for (const auto& row : cases) {
        const Encodings key = encodings_of(unsigned_integer(all_ones(row.modulus_bits)),
                                           unsigned_integer(all_ones(row.exponent_bits)));
        const std::string name = row.name;
        for (const auto& [form, data] : import_inputs(key)) {
            if (row.taken) {
                // Encrypting, not just importing, shows that the keys which are let through can
                // really be used by OpenSSL.
                const Bytes wrapped = pkcs1v15_encrypt(RsaPublicKey::import_any(data), message);
                // A wrapped block is as long as the modulus in whole bytes, so 3073 bits give 385.
                CHECK_ROW(name + ", " + form, wrapped.size() == (row.modulus_bits + 7) / 8);
            } else {
                CHECK_ERROR_LABELLED(name + ", " + form, RsaPublicKey::import_any(data),
                                     ErrorKind::Value, "RSA key format is not supported");
            }
            CHECK_ROW(name + ", " + form, ERR_peek_error() == 0);
        }
        if (row.taken) {
            CHECK_ROW(name + ", strict reader",
                      RsaPublicKey::import_spki_pem(bytes_of(key.spki_pem)).size_in_bits() ==
                          row.modulus_bits);
        } else {
            CHECK_ERROR_LABELLED(name + ", strict reader",
                                 RsaPublicKey::import_spki_pem(bytes_of(key.spki_pem)),
                                 ErrorKind::Value, "damaged public key");
        }
        CHECK_ROW(name + ", strict reader", ERR_peek_error() == 0);
    }
}

TEST_CASE("a 512-bit and an 8192-bit key wrap a request key") {
    const Bytes message = bytes_of("AbCdEfGhIjKlMnOpQrStUvWx");
    // PKCS#1 v1.5 padding needs at least 11 bytes, so the 24-byte message takes 35 of the 64 bytes
    // in a 512-bit block.
    const Bytes block = pkcs1v15_encrypt(RsaPublicKey::import_any(spki_der(rsa_512())), message);
    CHECK(private_decrypt(rsa_512(), block, RSA_PKCS1_PADDING) == message);
    const Encodings big = encodings_of(unsigned_integer(modulus_8192()), from_hex("010001"));
    // This modulus was made up without a private key, so the block cannot be decrypted again and
    // only its size is checked: 8192 / 8 = 1024.
    CHECK(pkcs1v15_encrypt(RsaPublicKey::import_any(big.spki_der), message).size() == 1024);
}
