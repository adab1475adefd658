// Random bytes for the core's draws, from a pool each thread fills from the
// CSPRNG (RAND_bytes) some 4 KB at a time. A RAND_bytes call costs about 6800
// instructions for a few bytes and 8600 for a kilobyte, and a mode-3 call
// draws three times (request key, nonce, RSA padding: about 130 bytes); from
// the pool each draw costs a few hundred.
//
// Each pooled byte is handed out once and wiped from the pool as it goes; what
// is left is wiped when the thread ends. A process made by fork never hands
// out its parent's pooled bytes: on Linux its copy of every pool is zeroed by
// the kernel (MADV_WIPEONFORK), and on any POSIX system a fork handler marks
// the pools of the parent as spent.
#pragma once

#include <cstddef>

namespace keltra::crypto {

// Fills `out` with `size` bytes from the CSPRNG; throws Error(Value) with
// OpenSSL's reason when it fails. Large requests go to the CSPRNG directly.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace keltra::crypto
