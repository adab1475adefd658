/*
 * Turns the oldest entry of the calling thread's OpenSSL error queue into message text, then drops
 * the rest so that a later failure cannot report a stale reason.
 */
#include "crypto/openssl_error.hpp"

#include <openssl/err.h>

#include "base/error.hpp"

namespace keltra::crypto {

std::string take_openssl_error(const char* context) {
    std::string message(context);
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        if (const char* reason = ERR_reason_error_string(code)) {
            message.append(": ").append(reason);
        } else {
            // A code with no reason string is still reported, in OpenSSL's generic form cut to
            // this buffer.
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            message.append(": ").append(text);
        }
    }
    ERR_clear_error();
    return message;
}

void throw_openssl_error(const char* context) {
    throw_value_error(take_openssl_error(context));
}

}  // namespace keltra::crypto
