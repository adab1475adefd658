/*
 * Looks up each algorithm by name in OpenSSL's default library context while the object is being
 * built, so a failed fetch throws from the constructor and a constructed object starts with three
 * non-null handles.
 */
#include "crypto/algorithms.hpp"

#include "crypto/openssl_error.hpp"

namespace keltra::crypto {

namespace {

CipherPtr fetch_cipher(const char* name) {
    CipherPtr cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    if (!cipher) {
        throw_openssl_error(name);
    }
    return cipher;
}

MdPtr fetch_md(const char* name) {
    MdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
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
