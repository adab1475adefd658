/*
 * Tests AES-CBC encryption and decryption against published NIST vectors and against OpenSSL's own
 * cipher run. The helper reference_cbc can turn padding off, which lets a test choose the last
 * plaintext block byte by byte and hand the resulting ciphertext to aes_cbc_decrypt. Other cases
 * fix the order in which bad keys, IVs, lengths and padding are reported. Tables of rows drive
 * most cases, and the row's label goes into each check to show which input failed.
 */
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "crypto/aes_cbc.hpp"
#include "test_crypto_support.hpp"

using crypto_test::algorithms;
using crypto_test::bytes_of;
using crypto_test::CipherCtxPtr;
using crypto_test::from_hex;
using keltra::Bytes;
using keltra::ByteView;
using keltra::ErrorKind;
using keltra::crypto::aes_cbc_decrypt;
using keltra::crypto::aes_cbc_encrypt;

namespace {

const Bytes kNistIv = from_hex("000102030405060708090a0b0c0d0e0f");
// Exactly four blocks (64 bytes), so padding has to add a whole fifth one.
const Bytes kNistPlaintext = from_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kKey192 = from_hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
const Bytes kKey256 = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

// Every size other than 24 selects AES-256, so callers must pass a key of 24 or 32 bytes.
const EVP_CIPHER* reference_cipher(ByteView key) {
    return key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// OpenSSL's own CBC run, with its built-in PKCS#7 padding on or off: the
// oracle for our padding.
Bytes reference_cbc(ByteView key, ByteView iv, ByteView in, bool encrypt, bool padding) {
    // With padding off the input must be a multiple of 16 bytes, or the final step fails and so
    // does the CHECK.
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Padding adds at most one block: 15 bytes become 16 and 16 become 32, both within size + 16.
    Bytes out(in.size() + 16);
    int written = 0;
    int final_written = 0;
    const bool ok = ctx &&
                    EVP_CipherInit_ex(ctx.get(), reference_cipher(key), nullptr, key.data(),
                                      iv.data(), encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(),
                                     static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) == 1;
    CHECK(ok);
    out.resize(ok ? static_cast<std::size_t>(written + final_written) : 0);
    return out;
}

// The view is turned into Bytes within the same expression, so it is not used after the decryption
// result has gone.
Bytes decrypted(ByteView key, ByteView iv, ByteView ciphertext) {
    return bytes_of(aes_cbc_decrypt(algorithms(), key, iv, ciphertext).view());
}

Bytes filled(std::size_t size, unsigned char value) {
    return Bytes(size, value);
}

}  // namespace

TEST_CASE("AES-CBC matches NIST SP 800-38A F.2.3 and F.2.5, then adds a padding block") {
    struct Case {
        const char* name;
        const Bytes& key;
        Bytes first_blocks;
    };
    const Case cases[] = {
        {"CBC-AES192", kKey192,
         from_hex("4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                  "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd")},
        {"CBC-AES256", kKey256,
         from_hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b")},
    };
    for (const auto& row : cases) {
        const Bytes ciphertext = aes_cbc_encrypt(algorithms(), row.key, kNistIv, kNistPlaintext);
        // 64 bytes of plaintext plus a full padding block of 16.
        CHECK_ROW(row.name, ciphertext.size() == 80);
        CHECK_ROW(row.name, Bytes(ciphertext.begin(), ciphertext.begin() + 64) == row.first_blocks);
        // The 65th to 80th bytes: sixteen 0x10 chained after the last NIST block.
        const Bytes padding_block = reference_cbc(row.key, ByteView(row.first_blocks).last(16),
                                                  filled(16, 0x10), true, false);
        // CBC mixes each block with the ciphertext block before it. Using the last NIST block as
        // the IV therefore reproduces the fifth block without relying on the code under test.
        CHECK_ROW(row.name, Bytes(ciphertext.begin() + 64, ciphertext.end()) == padding_block);
        CHECK_ROW(row.name, decrypted(row.key, kNistIv, ciphertext) == kNistPlaintext);
    }
}

TEST_CASE("AES-CBC round trips across the padding edges and agrees with OpenSSL's padding") {
    const Bytes iv = from_hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    for (const Bytes* key : {&kKey192, &kKey256}) {
        // Sizes on both sides of the one-block and two-block edges, plus empty input.
        for (const std::size_t size : {0, 1, 15, 16, 17, 31, 32, 33}) {
            const std::string label =
                std::to_string(key->size() * 8) + "-bit key, " + std::to_string(size) + " bytes";
            Bytes plaintext(size);
            for (std::size_t i = 0; i < size; ++i) {
                // The odd factor makes the bytes of one input all different, so swapped or
                // repeated bytes would show. Values wrap at 256: index 7 gives 264, stored as 8.
                plaintext[i] = static_cast<unsigned char>(i * 37 + 5);
            }
            const Bytes ciphertext = aes_cbc_encrypt(algorithms(), *key, iv, plaintext);
            // Padding is added even at an exact multiple: 0 and 15 bytes give 16, 16 gives 32, and
            // 33 gives 48.
            CHECK_ROW(label, ciphertext.size() == (size / 16 + 1) * 16);
            CHECK_ROW(label, ciphertext == reference_cbc(*key, iv, plaintext, true, true));
            // Encrypting again with the same key and IV must give the same bytes, so no state or
            // randomness carries over between calls.
            CHECK_ROW(label, ciphertext == aes_cbc_encrypt(algorithms(), *key, iv, plaintext));
            CHECK_ROW(label, decrypted(*key, iv, ciphertext) == plaintext);
        }
    }
}

TEST_CASE("AES-CBC refuses a bad key before a bad IV, in both directions") {
    struct Case {
        std::size_t key_size;
        std::size_t iv_size;
        std::string_view fragment;
    };
    // The row with a 16-byte key and a 3-byte IV has both faults and must report the key. The
    // other rows have one fault each.
    const Case cases[] = {
        {0, 16, "Incorrect AES key length (0 bytes)"},
        {16, 16, "Incorrect AES key length (16 bytes)"},
        {23, 16, "Incorrect AES key length (23 bytes)"},
        {25, 16, "Incorrect AES key length (25 bytes)"},
        {33, 16, "Incorrect AES key length (33 bytes)"},
        {16, 3, "Incorrect AES key length (16 bytes)"},
        {24, 0, "Incorrect IV length"},
        {24, 15, "Incorrect IV length"},
        {32, 17, "Incorrect IV length"},
    };
    // One whole block, so the input length gives decryption no reason of its own to fail.
    const Bytes block = filled(16, 0x41);
    for (const auto& row : cases) {
        const std::string label =
            "key " + std::to_string(row.key_size) + ", IV " + std::to_string(row.iv_size);
        const Bytes key = filled(row.key_size, 0x11);
        const Bytes iv = filled(row.iv_size, 0x22);
        CHECK_ERROR_LABELLED(label, aes_cbc_encrypt(algorithms(), key, iv, block), ErrorKind::Value,
                             row.fragment);
        CHECK_ERROR_LABELLED(label, aes_cbc_decrypt(algorithms(), key, iv, block), ErrorKind::Value,
                             row.fragment);
    }
}

TEST_CASE("cipher_for_key picks AES-192-CBC for 24 bytes and AES-256-CBC for 32") {
    CHECK(keltra::crypto::cipher_for_key(algorithms(), 24) == algorithms().aes_192_cbc());
    CHECK(keltra::crypto::cipher_for_key(algorithms(), 32) == algorithms().aes_256_cbc());
    // 16 bytes is a valid AES-128 key length, yet it must be refused here like the odd sizes.
    for (const std::size_t size : {0, 16, 25, 31, 33}) {
        CHECK_ERROR_LABELLED(std::to_string(size),
                             keltra::crypto::cipher_for_key(algorithms(), size), ErrorKind::Value,
                             "Incorrect AES key length (" + std::to_string(size) + " bytes)");
    }
}

TEST_CASE("AES-CBC decryption reports the first failing check") {
    const Bytes iv = filled(16, 0x5a);
    // A last block whose plaintext we choose, so each padding fault is exact.
    auto with_last_block = [&](std::string_view last_block_hex) {
        // A first block of plain data makes the message two blocks long, with the chosen bytes
        // alone in the second.
        Bytes plain = filled(16, 0x61);
        const Bytes last = from_hex(last_block_hex);
        plain.insert(plain.end(), last.begin(), last.end());
        // Padding is off so that OpenSSL encrypts the chosen block as it stands, without adding a
        // valid padding block behind it.
        return reference_cbc(kKey192, iv, plain, true, false);
    };
    struct Case {
        const char* name;
        Bytes key;
        Bytes iv;
        Bytes ciphertext;
        std::string_view fragment;
    };
    // The first two rows carry two faults each and show that key and IV are checked before the
    // ciphertext length. In the padding rows the last byte must be 1 to 16, and that many trailing
    // bytes must all equal it. The block ending 02 03 03 declares three but has only two, and the
    // one starting with 0f is wrong only in its very first byte, so the comparison has to reach
    // that far.
    const Case cases[] = {
        {"bad key beats a ragged ciphertext", filled(16, 1), iv, filled(15, 0), "AES key length"},
        {"bad IV beats a ragged ciphertext", kKey192, filled(8, 1), filled(15, 0), "IV length"},
        {"15 bytes", kKey192, iv, filled(15, 0), "16 byte boundary"},
        {"17 bytes", kKey192, iv, filled(17, 0), "16 byte boundary"},
        {"empty", kKey192, iv, Bytes{}, "Zero-length input cannot be unpadded"},
        {"last byte 0", kKey192, iv, with_last_block("0102030405060708090a0b0c0d0e0f00"),
         "Padding is incorrect."},
        {"last byte 17", kKey192, iv, with_last_block("11111111111111111111111111111111"),
         "Padding is incorrect."},
        {"last byte 0xff", kKey192, iv, with_last_block("ffffffffffffffffffffffffffffffff"),
         "Padding is incorrect."},
        {"3 declared, 2 present", kKey192, iv, with_last_block("00000000000000000000000000020303"),
         "Padding is incorrect."},
        {"16 declared, first wrong", kKey192, iv,
         with_last_block("0f101010101010101010101010101010"), "Padding is incorrect."},
    };
    for (const auto& row : cases) {
        CHECK_ERROR_LABELLED(row.name,
                             aes_cbc_decrypt(algorithms(), row.key, row.iv, row.ciphertext),
                             ErrorKind::Value, row.fragment);
    }
}

TEST_CASE("AES-CBC unpadding keeps bytes that only look like padding") {
    const Bytes iv = filled(16, 0x5a);
    struct Case {
        const char* last_block_hex;
        std::size_t kept;
    };
    // The last byte alone decides how much is removed from the 32 bytes: 0x10 leaves 16, 0x01
    // leaves 31, 0x02 leaves 30 and 0x03 leaves 29.
    const Case cases[] = {
        {"10101010101010101010101010101010", 16},  // a whole padding block
        {"00000000000000000000000000000001", 31},
        {"00000000000000000000000002020202", 30},  // 0x02 0x02 before the pair is data
        {"00000000000000000000000000030303", 29},
    };
    for (const auto& row : cases) {
        Bytes plain = filled(16, 0x61);
        const Bytes last = from_hex(row.last_block_hex);
        plain.insert(plain.end(), last.begin(), last.end());
        // aes_cbc_encrypt would append padding of its own, so the block under test would no longer
        // be the last one.
        const Bytes ciphertext = reference_cbc(kKey256, iv, plain, true, false);
        // The expected value is a prefix of the original plaintext, so removing too many or too
        // few bytes fails the row.
        CHECK_ROW(row.last_block_hex, decrypted(kKey256, iv, ciphertext) ==
                                          Bytes(plain.begin(), plain.begin() + row.kept));
    }
}
