// AES-CBC with PKCS#7: round trips for 24- and 32-byte keys, the order of the
// argument checks, and both directions compared with OpenSSL's own padding
// (EVP with padding on), an independent reading of PKCS#7.
//
// Input: a key selector byte, an IV selector byte, the key, the IV, then the
// payload, used both as a plaintext and as a ciphertext.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <openssl/evp.h>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/aes_cbc.hpp"
#include "crypto/algorithms.hpp"
#include "crypto/openssl_handles.hpp"
#include "fuzz_check.hpp"

namespace {

using keltra::Bytes;
using keltra::ByteView;
using keltra::ErrorKind;
namespace crypto = keltra::crypto;

// Hands out the input piece by piece; past its end, pieces are zero-filled.
class InputReader {
  public:
    explicit InputReader(ByteView input) : rest_(input) {}

    unsigned char byte() { return take(1)[0]; }
    Bytes take(std::size_t size) {
        Bytes piece(size, 0);
        const std::size_t available = size < rest_.size() ? size : rest_.size();
        std::copy_n(rest_.begin(), available, piece.begin());
        rest_ = rest_.subspan(available);
        return piece;
    }
    ByteView rest() const { return rest_; }

  private:
    ByteView rest_;
};

// Mostly 24 or 32 bytes; one selector in four picks another length from 0 to 47.
std::size_t key_size_of(unsigned char selector) {
    switch (selector & 0x03) {
        case 0:
            return 24;
        case 1:
            return 32;
        case 2:
            return selector & 0x04 ? 24 : 32;
        default:
            return (selector >> 2) % 48;
    }
}

// Mostly 16 bytes; selectors from 240 up give 0 to 15.
std::size_t iv_size_of(unsigned char selector) {
    return selector < 240 ? crypto::kAesBlock : selector - 240u;
}

// OpenSSL's CBC with its own PKCS#7 padding; nullopt when it refuses (a bad
// final block, or bad padding when decrypting).
std::optional<Bytes> openssl_cbc(ByteView key, ByteView iv, ByteView in, bool encrypt) {
    const EVP_CIPHER* cipher = key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    const crypto::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    fuzz::require(ctx != nullptr, "EVP_CIPHER_CTX_new");
    fuzz::require(
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1,
        "EVP_CipherInit_ex");
    Bytes out(in.size() + crypto::kAesBlock);
    int written = 0;
    int final_written = 0;
    fuzz::require(EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(),
                                   static_cast<int>(in.size())) == 1,
                  "EVP_CipherUpdate");
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

bool message_starts_with(const keltra::Error& error, std::string_view prefix) {
    return std::string_view(error.what()).starts_with(prefix);
}

// A key of another length is refused first, then an IV that is not 16 bytes.
void check_refused(const crypto::Algorithms& algorithms, ByteView key, ByteView iv,
                   ByteView payload) {
    const bool key_ok = key.size() == 24 || key.size() == 32;
    const auto refused_properly = [&](const keltra::Error& error) {
        return error.kind() == ErrorKind::Value &&
               message_starts_with(error, "Incorrect AES key length") == !key_ok;
    };
    try {
        crypto::aes_cbc_encrypt(algorithms, key, iv, payload);
        fuzz::fail("encrypt accepted a bad key or IV length");
    } catch (const keltra::Error& error) {
        fuzz::require(refused_properly(error), "encrypt refused a bad key or IV the wrong way");
    }
    try {
        crypto::aes_cbc_decrypt(algorithms, key, iv, payload);
        fuzz::fail("decrypt accepted a bad key or IV length");
    } catch (const keltra::Error& error) {
        fuzz::require(refused_properly(error), "decrypt refused a bad key or IV the wrong way");
    }
}

void check_encrypt(const crypto::Algorithms& algorithms, ByteView key, ByteView iv,
                   ByteView plaintext) {
    const Bytes ciphertext = fuzz::must_return(
        [&] { return crypto::aes_cbc_encrypt(algorithms, key, iv, plaintext); }, "encrypt");
    fuzz::require(ciphertext.size() == (plaintext.size() / 16 + 1) * 16,
                  "ciphertext is not the plaintext padded to the next whole block");
    const std::optional<Bytes> reference = openssl_cbc(key, iv, plaintext, true);
    fuzz::require(reference && *reference == ciphertext, "encrypt differs from OpenSSL's padding");
    const keltra::SecretBytes back =
        fuzz::must_return([&] { return crypto::aes_cbc_decrypt(algorithms, key, iv, ciphertext); },
                          "decrypt(encrypt(p))");
    fuzz::require(fuzz::same_bytes(back.view(), plaintext), "decrypt(encrypt(p)) != p");
}

void check_decrypt(const crypto::Algorithms& algorithms, ByteView key, ByteView iv,
                   ByteView ciphertext) {
    const auto plaintext = fuzz::result_or_error(
        [&] { return crypto::aes_cbc_decrypt(algorithms, key, iv, ciphertext); },
        {ErrorKind::Value}, "decrypt");
    const std::optional<Bytes> reference = openssl_cbc(key, iv, ciphertext, false);
    fuzz::require(plaintext.has_value() == reference.has_value(),
                  "decrypt and OpenSSL disagree on whether the ciphertext is well padded");
    if (!plaintext) {
        return;
    }
    fuzz::require(fuzz::same_bytes(plaintext->view(), *reference), "decrypt differs from OpenSSL");
    const Bytes again = fuzz::must_return(
        [&] { return crypto::aes_cbc_encrypt(algorithms, key, iv, plaintext->view()); },
        "encrypt(decrypt(c))");
    fuzz::require(fuzz::same_bytes(again, ciphertext), "encrypt(decrypt(c)) != c");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const crypto::Algorithms algorithms;
    InputReader reader(ByteView(data, size));
    const std::size_t key_size = key_size_of(reader.byte());
    const std::size_t iv_size = iv_size_of(reader.byte());
    const Bytes key = reader.take(key_size);
    const Bytes iv = reader.take(iv_size);
    const ByteView payload = reader.rest();

    if ((key_size != 24 && key_size != 32) || iv_size != crypto::kAesBlock) {
        check_refused(algorithms, key, iv, payload);
        return 0;
    }
    check_encrypt(algorithms, key, iv, payload);
    check_decrypt(algorithms, key, iv, payload);
    return 0;
}
