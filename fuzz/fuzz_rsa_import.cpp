// RSA public-key import: both readers either refuse with keltra::Error of the
// documented kinds or give a key that exports to SubjectPublicKeyInfo PEM,
// which both readers take back to the same modulus and exponent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/error.hpp"
#include "crypto/rsa_public_key.hpp"
#include "fuzz_check.hpp"

namespace {

using keltra::Bytes;
using keltra::ByteView;
using keltra::ErrorKind;
using keltra::crypto::RsaPublicKey;

bool has_leading_zero(const Bytes& magnitude) {
    return !magnitude.empty() && magnitude.front() == 0;
}

void check_same_numbers(const RsaPublicKey& key, const Bytes& modulus, const Bytes& exponent,
                        const char* what) {
    const Bytes other_modulus = fuzz::must_return([&] { return key.modulus(); }, what);
    const Bytes other_exponent = fuzz::must_return([&] { return key.public_exponent(); }, what);
    fuzz::require(other_modulus == modulus && other_exponent == exponent, what);
}

// An imported key can be read, exported, and read back unchanged.
void check_imported(const RsaPublicKey& key) {
    const Bytes modulus = fuzz::must_return([&] { return key.modulus(); }, "modulus()");
    const Bytes exponent =
        fuzz::must_return([&] { return key.public_exponent(); }, "public_exponent()");
    fuzz::require(!has_leading_zero(modulus) && !has_leading_zero(exponent),
                  "modulus or exponent has a leading zero byte");
    fuzz::require(key.size_in_bytes() == modulus.size(), "size_in_bytes is not the modulus size");

    const std::string pem = fuzz::must_return([&] { return key.export_pem(); }, "export_pem()");
    fuzz::require(pem.starts_with("-----BEGIN PUBLIC KEY-----\n") &&
                      pem.ends_with("\n-----END PUBLIC KEY-----\n"),
                  "export_pem is not a PUBLIC KEY block ending in a line feed");

    const RsaPublicKey again = fuzz::must_return(
        [&] { return RsaPublicKey::import_any(keltra::as_bytes(pem)); }, "import_any(export_pem)");
    check_same_numbers(again, modulus, exponent, "import_any(export_pem) changed the key");
    const RsaPublicKey strict =
        fuzz::must_return([&] { return RsaPublicKey::import_spki_pem(keltra::as_bytes(pem)); },
                          "import_spki_pem(export_pem)");
    check_same_numbers(strict, modulus, exponent, "import_spki_pem(export_pem) changed the key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);

    const auto any = fuzz::result_or_error([&] { return RsaPublicKey::import_any(input); },
                                           {ErrorKind::Value}, "import_any");
    if (any) {
        check_imported(*any);
    }
    const auto strict = fuzz::result_or_error([&] { return RsaPublicKey::import_spki_pem(input); },
                                              {ErrorKind::Value, ErrorKind::Type},
                                              "import_spki_pem");
    if (strict) {
        check_imported(*strict);
    }
    return 0;
}
