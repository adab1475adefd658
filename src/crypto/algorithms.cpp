#include "crypto/algorithms.hpp"

#include "crypto/openssl_error.hpp"

namespace keltra::crypto {

namespace {

std::unique_ptr<EVP_CIPHER, CipherFree> fetch_cipher(const char* name) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    if (!cipher) {
        throw_openssl_error(name);
    }
    return cipher;
}

std::unique_ptr<EVP_MD, MdFree> fetch_md(const char* name) {
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, name, nullptr));
    if (!md) {
        throw_openssl_error(name);
    }
    return md;
}

}  // namespace

Algorithms::Algorithms()
    : aes_192_cbc_(fetch_cipher("AES-192-CBC")),
      aes_256_cbc_(fetch_cipher("AES-256-CBC")),
      md5_(fetch_md("MD5")) {}

}  // namespace keltra::crypto
