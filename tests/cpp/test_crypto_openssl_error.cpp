/*
 * Checks how OpenSSL's per-thread error queue becomes our messages and errors, and that the queue
 * is left empty afterwards. A fetch that must fail fills the queue first; the last test checks the
 * algorithms that are fetched successfully.
 */
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/algorithms.hpp"
#include "crypto/openssl_error.hpp"
#include "test_crypto_support.hpp"

using keltra::ErrorKind;
using keltra::crypto::take_openssl_error;
using keltra::crypto::throw_openssl_error;

namespace {

// Leaves OpenSSL's reasons for a failed fetch on the error queue.
void fail_a_fetch() {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "NO-SUCH-CIPHER", nullptr);
    CHECK(cipher == nullptr);
    EVP_CIPHER_free(cipher);
    // Without a queued error the tests that call this would prove nothing. Peeking leaves the
    // entry in place for them.
    CHECK(ERR_peek_error() != 0);
}

}  // namespace

TEST_CASE("take_openssl_error adds the first queued reason and empties the queue") {
    fail_a_fetch();
    const std::string message = take_openssl_error("fetching");
    CHECK(message.rfind("fetching: ", 0) == 0);
    // The prefix check alone would also pass with an empty reason.
    CHECK(message.size() > std::string("fetching: ").size());
    CHECK(ERR_peek_error() == 0);

    // Relies on the call above having emptied the queue: with no reason to add, the text comes
    // back without a colon.
    CHECK(take_openssl_error("nothing queued") == "nothing queued");
}

TEST_CASE("throw_openssl_error throws Error(Value) and empties the queue") {
    fail_a_fetch();
    CHECK_ERROR(throw_openssl_error("fetching"), ErrorKind::Value, "fetching: ");
    CHECK(ERR_peek_error() == 0);
}

TEST_CASE("Algorithms fetches AES-192-CBC, AES-256-CBC and MD5") {
    const keltra::crypto::Algorithms fetched;
    CHECK(EVP_CIPHER_get_key_length(fetched.aes_192_cbc()) == 24);
    CHECK(EVP_CIPHER_get_key_length(fetched.aes_256_cbc()) == 32);
    CHECK(EVP_CIPHER_get_mode(fetched.aes_192_cbc()) == EVP_CIPH_CBC_MODE);
    CHECK(EVP_CIPHER_get_mode(fetched.aes_256_cbc()) == EVP_CIPH_CBC_MODE);
    CHECK(EVP_MD_is_a(fetched.md5(), "MD5"));
}
