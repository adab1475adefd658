// The two RSA operations of the exchange.
#pragma once

#include "base/bytes.hpp"
#include "crypto/rsa_public_key.hpp"

namespace keltra::crypto {

// RSAES-PKCS1-v1_5 (RFC 8017 7.2.1) by OpenSSL, padding from its CSPRNG:
// exactly k bytes. A message of more than k - 11 bytes throws Error(Value).
Bytes pkcs1v15_encrypt(const RsaPublicKey& key, ByteView message);

// m = c^e mod n for c read big-endian, with no range check (c >= n is
// reduced) and no check of the block's format; m is written as the shortest
// big-endian string of at least one byte (0 gives a single 0x00).
Bytes raw_public_open(const RsaPublicKey& key, ByteView ciphertext);

}  // namespace keltra::crypto
