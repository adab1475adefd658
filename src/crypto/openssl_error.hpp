// Reads and clears the OpenSSL error queue.
#pragma once

#include <string>

namespace keltra::crypto {

// "context: reason" from the first queued error (or "context" alone); the
// queue is cleared either way.
std::string take_openssl_error(const char* context);

[[noreturn]] void throw_openssl_error(const char* context);

}  // namespace keltra::crypto
