// The two RSA operations of the exchange.
#pragma once

#include "base/bytes.hpp"
#include "crypto/rsa_public_key.hpp"

namespace keltra::crypto {

// RSAES-PKCS1-v1_5 (RFC 8017 7.2.1) with CSPRNG padding: exactly k bytes.
// A message of more than k - 11 bytes throws Error(Value).
Bytes pkcs1v15_encrypt(const RsaPublicKey& key, ByteView message);

// The unpadded public-key operation that pkcs1v15_encrypt ends with: block^e
// mod n as exactly k bytes, for a block of exactly k bytes below n (any other
// block throws Error(Value)). Gives what OpenSSL's RSA_public_encrypt with
// RSA_NO_PADDING gives, its refusals of keys outside its limits included
// (Error(Value) with OpenSSL's reason).
Bytes public_encrypt_block(const RsaPublicKey& key, ByteView block);

// m = c^e mod n for c read big-endian, with no range check (c >= n is
// reduced) and no check of the block's format; m is written as the shortest
// big-endian string of at least one byte (0 gives a single 0x00).
Bytes raw_public_open(const RsaPublicKey& key, ByteView ciphertext);

}  // namespace keltra::crypto
