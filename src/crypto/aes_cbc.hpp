// AES-CBC with PKCS#7 padding. A 24-byte key selects AES-192 and a 32-byte key
// AES-256; any other length is refused. No IV travels with the ciphertext.
#pragma once

#include "base/bytes.hpp"
#include "crypto/algorithms.hpp"

namespace keltra::crypto {

inline constexpr std::size_t kAesBlock = 16;

// The cipher for a fitted key: AES-192-CBC for 24 bytes, AES-256-CBC for 32;
// throws Error(Value) "Incorrect AES key length (N bytes)" otherwise. Callers
// that must report a bad key before other faults check it first.
const EVP_CIPHER* cipher_for_key(const Algorithms& algorithms, std::size_t key_size);

// Throws Error(Value) for a key of another length or an IV that is not 16 bytes.
Bytes aes_cbc_encrypt(const Algorithms& algorithms, ByteView key, ByteView iv, ByteView plaintext);

// Checks, in this order, and throws Error(Value) on the first that fails: the
// key length, the IV length, the ciphertext a multiple of 16 bytes, the
// decrypted bytes not empty, the last byte n in 1..16, the last n bytes all n.
SecretBytes aes_cbc_decrypt(const Algorithms& algorithms, ByteView key, ByteView iv,
                            ByteView ciphertext);

}  // namespace keltra::crypto
