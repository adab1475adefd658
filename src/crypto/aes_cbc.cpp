/*
 * Encrypts and decrypts whole messages with AES-CBC through OpenSSL, adding and checking the
 * PKCS#7 padding itself. Both directions pick the cipher from the key size, check the IV, start a
 * chain and push whole blocks through run_blocks. Encryption makes two passes over one context,
 * the full blocks and then the padded last one, and their order matters because each block is
 * chained to the one before. Bad sizes and bad padding are reported as value errors.
 */
#include "crypto/aes_cbc.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/crypto.h>

#include "base/error.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/openssl_handles.hpp"

namespace keltra::crypto {

namespace {

// The largest whole number of blocks one EVP update call takes (its length is an int).
constexpr std::size_t kMaxUpdate = (INT_MAX / kAesBlock) * kAesBlock;

// OpenSSL receives only a pointer and reads a full block from it, so a shorter IV must be stopped
// here.
void require_iv(ByteView iv) {
    if (iv.size() != kAesBlock) {
        throw_value_error("Incorrect IV length (it must be " + std::to_string(kAesBlock) +
                          " bytes long)");
    }
}

// A fresh CBC chain at `iv`; the padding is ours, so OpenSSL's is off.
CipherCtxPtr start_chain(const EVP_CIPHER* cipher, ByteView key, ByteView iv, bool encrypt) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw_openssl_error("EVP_CIPHER_CTX_new");
    }
    // The key's length is not passed on: the cipher decides how many bytes are read, so it must be
    // the one cipher_for_key chose for this key.
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        throw_openssl_error("AES-CBC initialisation");
    }
    return ctx;
}

// Runs whole blocks through the chain; `out` has room for `size` bytes.
void run_blocks(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                std::size_t size) {
    while (size > 0) {
        const std::size_t chunk = size < kMaxUpdate ? size : kMaxUpdate;
        int written = 0;
        // With padding off and whole blocks going in, each update returns as many bytes as it was
        // given; any other count is treated as a failure. A size of 0 skips the loop, as happens
        // when the plaintext is shorter than a block.
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(chunk)) != 1 ||
            static_cast<std::size_t>(written) != chunk) {
            throw_openssl_error("AES-CBC");
        }
        out += chunk;
        in += chunk;
        size -= chunk;
    }
}

}  // namespace

// Only 24 and 32 bytes are accepted; a 16-byte key is refused.
const EVP_CIPHER* cipher_for_key(const Algorithms& algorithms, std::size_t key_size) {
    switch (key_size) {
        case 24:
            return algorithms.aes_192_cbc();
        case 32:
            return algorithms.aes_256_cbc();
        default:
            throw_value_error("Incorrect AES key length (" + std::to_string(key_size) + " bytes)");
    }
}

Bytes aes_cbc_encrypt(const Algorithms& algorithms, ByteView key, ByteView iv, ByteView plaintext) {
    const EVP_CIPHER* cipher = cipher_for_key(algorithms, key.size());
    require_iv(iv);

    // For 20 bytes of plaintext, whole is 16, tail is 4 and the output takes 32 bytes; the last
    // block is the 4 tail bytes and twelve bytes of 0x0C. For 32 bytes, tail is 0 and a full block
    // of 0x10 is added, giving 48.
    const std::size_t whole = plaintext.size() / kAesBlock * kAesBlock;
    const std::size_t tail = plaintext.size() - whole;
    Bytes ciphertext(whole + kAesBlock);
    CipherCtxPtr ctx = start_chain(cipher, key, iv, true);
    run_blocks(ctx.get(), ciphertext.data(), plaintext.data(), whole);

    // PKCS#7: the tail plus n bytes of value n, n in 1..16.
    unsigned char last[kAesBlock];
    // An empty plaintext may have a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (tail > 0) {
        std::memcpy(last, plaintext.data() + whole, tail);
    }
    std::memset(last + tail, static_cast<int>(kAesBlock - tail), kAesBlock - tail);
    // `last` holds the end of the plaintext, so it is wiped on both the failing and the normal
    // path, with a call the compiler will not optimise away.
    try {
        run_blocks(ctx.get(), ciphertext.data() + whole, last, kAesBlock);
    } catch (...) {
        OPENSSL_cleanse(last, sizeof last);
        throw;
    }
    OPENSSL_cleanse(last, sizeof last);
    return ciphertext;
}

SecretBytes aes_cbc_decrypt(const Algorithms& algorithms, ByteView key, ByteView iv,
                            ByteView ciphertext) {
    const EVP_CIPHER* cipher = cipher_for_key(algorithms, key.size());
    require_iv(iv);
    if (ciphertext.size() % kAesBlock != 0) {
        throw_value_error("Data must be padded to 16 byte boundary in CBC mode");
    }
    // Zero passes the multiple-of-16 test, so it needs its own check; without it, reading the byte
    // at size - 1 below would run out of bounds.
    if (ciphertext.empty()) {
        throw_value_error("Zero-length input cannot be unpadded");
    }

    SecretBytes plaintext(ciphertext.size());
    CipherCtxPtr ctx = start_chain(cipher, key, iv, false);
    run_blocks(ctx.get(), plaintext.data(), ciphertext.data(), ciphertext.size());

    // No early exit at the first wrong padding byte: where the padding breaks
    // should not show in the time taken.
    const std::size_t size = plaintext.size();
    const unsigned int pad = plaintext.data()[size - 1];
    // Keeps size - pad from wrapping, since size is at least 16 here. A block ending in 0x0C gives
    // pad 12: bytes 4 to 15 are compared and 4 bytes of plaintext remain.
    if (pad < 1 || pad > kAesBlock) {
        throw_value_error("Padding is incorrect.");
    }
    unsigned int mismatch = 0;
    for (std::size_t i = size - pad; i < size; ++i) {
        // XOR gives zero for a matching byte and OR keeps any difference, so mismatch stays zero
        // only if all pad bytes agree.
        mismatch |= plaintext.data()[i] ^ pad;
    }
    if (mismatch != 0) {
        throw_value_error("Padding is incorrect.");
    }
    plaintext.truncate(size - pad);
    return plaintext;
}

}  // namespace keltra::crypto
