// Helpers shared by the crypto tests: byte literals, error checks and the
// OpenSSL handles the tests build their fixtures with.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "check.hpp"
#include "crypto/algorithms.hpp"
#include "crypto/openssl_handles.hpp"

namespace crypto_test {

using keltra::Bytes;
using keltra::ByteView;

// Expects only hex digits, without spaces or prefix, and does not check them. Digits are read in
// pairs, so "0aFF" gives 0A FF.
inline Bytes from_hex(std::string_view hex) {
    auto nibble = [](char digit) -> unsigned char {
        if (digit >= '0' && digit <= '9')
            return static_cast<unsigned char>(digit - '0');
        if (digit >= 'a' && digit <= 'f')
            return static_cast<unsigned char>(digit - 'a' + 10);
        // Whatever is neither a decimal digit nor a lowercase a to f lands here and is treated as
        // uppercase A to F.
        return static_cast<unsigned char>(digit - 'A' + 10);
    };
    Bytes bytes;
    // Comparing i + 1 with the size keeps an empty string out of the loop and leaves a last
    // unpaired digit unread.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return bytes;
}

// Returns a copy that does not depend on the text's lifetime. A string literal passed here ends at
// its first zero byte, so binary data with zeros needs from_hex or a Bytes list.
inline Bytes bytes_of(std::string_view text) {
    const ByteView view = keltra::as_bytes(text);
    return Bytes(view.begin(), view.end());
}

inline Bytes bytes_of(ByteView view) {
    return Bytes(view.begin(), view.end());
}

// The length comes from the view, so zero bytes inside the data are kept in the string.
inline std::string text_of(ByteView view) {
    return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

// The algorithm objects, fetched once for the whole test run.
inline const keltra::crypto::Algorithms& algorithms() {
    // Built on the first call, and only once even if several threads arrive together. As the
    // function is inline, all test files that include it share this one object.
    static const keltra::crypto::Algorithms fetched;
    return fetched;
}

using keltra::crypto::BignumPtr;
using keltra::crypto::BioPtr;
using keltra::crypto::CipherCtxPtr;
using keltra::crypto::OpensslPtr;
using keltra::crypto::PkeyCtxPtr;
using keltra::crypto::PkeyPtr;

inline std::string kind_name(keltra::ErrorKind kind) {
    // The names match the enumerators, so the failure text of CHECK_ERROR_LABELLED can be compared
    // directly with the expected kind it prints; a value outside the four cases falls through to
    // "?".
    switch (kind) {
        case keltra::ErrorKind::Value:
            return "Value";
        case keltra::ErrorKind::Type:
            return "Type";
        case keltra::ErrorKind::Attribute:
            return "Attribute";
        case keltra::ErrorKind::Memory:
            return "Memory";
    }
    return "?";
}

}  // namespace crypto_test

// Checks that `stmt` throws keltra::Error of `expected_kind` whose message
// holds `fragment`; `label` names the case in a table.
#define CHECK_ERROR_LABELLED(label, stmt, expected_kind, fragment)                                 \
    do {                                                                                           \
        std::string check_got_ = "no exception";                                                   \
        bool check_matched_ = false;                                                               \
        try {                                                                                      \
            stmt;                                                                                  \
        } catch (const keltra::Error& check_error_) {                                              \
            check_got_ = crypto_test::kind_name(check_error_.kind()) + ": " + check_error_.what(); \
            check_matched_ =                                                                       \
                check_error_.kind() == (expected_kind) &&                                          \
                std::string_view(check_error_.what()).find(fragment) != std::string_view::npos;    \
        }                                                                                          \
        if (!check_matched_) {                                                                     \
            check::fail(__FILE__, __LINE__,                                                        \
                        std::string(label) + ": " #stmt " throws " #expected_kind " with \"" +     \
                            std::string(fragment) + "\"; got " + check_got_);                      \
        }                                                                                          \
    } while (0)

// For a single check outside a table; with the empty label the failure text begins with a colon.
// The rules are those of the labelled form: both kind and fragment must match, an empty fragment
// fits every message, and an exception that is not a keltra::Error passes through uncaught.
#define CHECK_ERROR(stmt, expected_kind, fragment) \
    CHECK_ERROR_LABELLED("", stmt, expected_kind, fragment)

// CHECK for a row of a table: the failure names the row.
#define CHECK_ROW(label, expr)                                                \
    do {                                                                      \
        if (!(expr))                                                          \
            check::fail(__FILE__, __LINE__, std::string(label) + ": " #expr); \
    } while (0)
