/*
 * Checks the two readers of RSA public keys against keys made by OpenSSL. import_any takes PEM or
 * DER in two encodings and gives one message for whatever it refuses; import_spki_pem takes only a
 * PUBLIC KEY block and tells apart marker faults, damaged data and keys of another algorithm.
 * Accepted keys are compared number by number with the source pair, and export_pem must give back
 * OpenSSL's own PEM. After imports, good or refused, the tests also look for errors left on
 * OpenSSL's queue.
 */
#include <string>
#include <string_view>

#include <openssl/err.h>

#include "crypto/rsa_public_key.hpp"
#include "test_crypto_rsa_keys.hpp"

using namespace crypto_test;
using keltra::ErrorKind;
using keltra::crypto::RsaPublicKey;

namespace {

// The expected numbers come straight from OpenSSL's key as big-endian bytes without leading zeros,
// so an import that kept the 0x00 sign byte of a DER INTEGER would fail here.
void check_same_key(const std::string& label, const RsaPublicKey& imported, EVP_PKEY* pair) {
    CHECK_ROW(label, imported.modulus() == bignum_bytes(pair, OSSL_PKEY_PARAM_RSA_N));
    CHECK_ROW(label, imported.public_exponent() == bignum_bytes(pair, OSSL_PKEY_PARAM_RSA_E));
    CHECK_ROW(label, imported.size_in_bits() == static_cast<std::size_t>(EVP_PKEY_get_bits(pair)));
    // A reader that tries several formats can fail at one before it succeeds at another; the
    // errors of such a try must not stay queued, or a later caller would take them for its own.
    CHECK_ROW(label, ERR_peek_error() == 0);
}

Bytes bytes_of_text(const std::string& text) {
    return bytes_of(std::string_view(text));
}

// The PEM of the test key with every line passed through `edit`.
template <typename Edit>
std::string edited_pem(Edit edit) {
    // The loop needs a line feed after every line, the last one included, which OpenSSL's PEM
    // writer gives. With none left to find, end would be npos and start would wrap round to 0.
    const std::string pem = spki_pem(rsa_1024());
    std::string out;
    std::size_t start = 0;
    while (start < pem.size()) {
        const std::size_t end = pem.find('\n', start);
        // The line goes to edit without its line feed, so edit has to add the line end itself.
        out += edit(pem.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Cuts from after the BEGIN line up to the END marker, so the line feed that closes the last
// Base64 line stays in the result.
std::string pem_body(const std::string& pem) {
    const std::size_t first = pem.find('\n') + 1;
    const std::size_t last = pem.rfind("-----END");
    return pem.substr(first, last - first);
}

// A SubjectPublicKeyInfo of an algorithm OpenSSL does not know.
const Bytes kUnknownAlgorithmSpki = from_hex(
    "3011"              // SEQUENCE
    "300706032a0304"    // AlgorithmIdentifier: OID 1.2.3.4,
    "0500"              // NULL parameters
    "0306003003020105"  // BIT STRING holding SEQUENCE { INTEGER 5 }
);
// rsaEncryption, but the key inside is not an RSAPublicKey.
const Bytes kBrokenRsaSpki = from_hex("3015300d06092a864886f70d0101010500030400010203");

// `der` (one SEQUENCE of under 64 KiB) with a NULL added at the end of its contents.
Bytes with_extra_element(const Bytes& der) {
    // A second byte below 0x80 is the length itself, which makes a two-byte header. Otherwise its
    // low seven bits count the length bytes that follow: 0x81 means one more, so the header is 3
    // bytes.
    const std::size_t header = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
    // Takes off the old header and adds the two bytes of the NULL. The outer length has to cover
    // them, or the NULL would lie behind the SEQUENCE and test trailing data instead of a third
    // element.
    const std::size_t content_size = der.size() - header + 2;
    Bytes out;
    out.reserve(4 + content_size);
    out.push_back(0x30);
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(content_size >> 8));
    out.push_back(static_cast<unsigned char>(content_size & 0xFF));
    out.insert(out.end(), der.begin() + static_cast<std::ptrdiff_t>(header), der.end());
    out.push_back(0x05);
    out.push_back(0x00);
    return out;
}

// The outer length stays as it was, so the added byte lies behind the SEQUENCE. A reader notices
// it only by checking that the whole input was used up.
Bytes with_trailing_byte(Bytes der) {
    der.push_back(0x00);
    return der;
}

}  // namespace

TEST_CASE("import_any reads PEM and DER in SubjectPublicKeyInfo and PKCS#1 form") {
    EVP_PKEY* pair = rsa_1024();
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"SPKI PEM", bytes_of_text(spki_pem(pair))},
        {"PKCS#1 PEM", bytes_of_text(pem_block("RSA PUBLIC KEY", pkcs1_public_der(pair)))},
        {"SPKI DER", spki_der(pair)},
        {"PKCS#1 DER", pkcs1_public_der(pair)},
        {"SPKI PEM after text", bytes_of_text("a comment line\n" + spki_pem(pair))},
    };
    for (const auto& row : cases) {
        check_same_key(row.name, RsaPublicKey::import_any(row.data), pair);
    }
    // 1100 is not a multiple of 8, so a bit count worked out from the byte length, 138 * 8 = 1104,
    // would be caught.
    check_same_key("1100-bit SPKI DER", RsaPublicKey::import_any(spki_der(rsa_1100())), rsa_1100());
}

TEST_CASE("import_any refuses private keys, other algorithms and damaged data") {
    EVP_PKEY* pair = rsa_1024();
    const Bytes spki = spki_der(pair);
    // The modulus alone takes 128 bytes, so 100 bytes always end inside the structure while its
    // outer length promises more.
    const Bytes cut_spki(spki.begin(), spki.begin() + 100);
    struct Case {
        const char* name;
        Bytes data;
    };
    // Private keys are refused although they contain the public numbers too. The mislabelled
    // blocks hold intact key data, so they show that the PEM label must match the encoding inside.
    const Case cases[] = {
        {"PKCS#8 private PEM", bytes_of_text(pkcs8_private_pem(pair))},
        {"PKCS#1 private PEM",
         bytes_of_text(pem_block("RSA PRIVATE KEY", pkcs1_private_der(pair)))},
        {"PKCS#8 private DER", pkcs8_private_der(pair)},
        {"PKCS#1 private DER", pkcs1_private_der(pair)},
        {"EC SPKI PEM", bytes_of_text(spki_pem(ec_p256()))},
        {"EC SPKI DER", spki_der(ec_p256())},
        {"Ed25519 SPKI DER", spki_der(ed25519())},
        {"unknown algorithm SPKI DER", kUnknownAlgorithmSpki},
        {"SPKI under the PKCS#1 label", bytes_of_text(pem_block("RSA PUBLIC KEY", spki_der(pair)))},
        {"PKCS#1 under the SPKI label",
         bytes_of_text(pem_block("PUBLIC KEY", pkcs1_public_der(pair)))},
        {"SPKI under a certificate label", bytes_of_text(pem_block("CERTIFICATE", spki))},
        {"PKCS#1 under a certificate label",
         bytes_of_text(pem_block("CERTIFICATE", pkcs1_public_der(pair)))},
        {"SPKI DER with a trailing byte", with_trailing_byte(spki)},
        {"PKCS#1 DER with a trailing byte", with_trailing_byte(pkcs1_public_der(pair))},
        {"SPKI DER with a third element", with_extra_element(spki)},
        {"PKCS#1 DER with a third element", with_extra_element(pkcs1_public_der(pair))},
        {"cut SPKI DER", cut_spki},
        {"empty", Bytes{}},
        {"text", bytes_of("not a key at all")},
        {"DER-looking garbage", from_hex("3003020101ff")},
    };
    for (const auto& row : cases) {
        CHECK_ERROR_LABELLED(row.name, RsaPublicKey::import_any(row.data), ErrorKind::Value,
                             "RSA key format is not supported");
        // Refusals have to clear the queue as well, since the reason already travels in the thrown
        // error.
        CHECK_ROW(row.name, ERR_peek_error() == 0);
    }
}

TEST_CASE("import_spki_pem reads the PUBLIC KEY block and ignores what surrounds it") {
    EVP_PKEY* pair = rsa_1024();
    const std::string pem = spki_pem(pair);
    const std::string pkcs1_block = pem_block("RSA PUBLIC KEY", pkcs1_public_der(pair));
    const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
    const std::string end = "-----END PUBLIC KEY-----\n";
    // With the line feeds gone, the Base64 text is one line far longer than the 64 characters that
    // PEM writers put on a line.
    std::string one_line_body;
    for (const char ch : pem_body(pem)) {
        if (ch != '\n')
            one_line_body += ch;
    }
    struct Case {
        const char* name;
        std::string text;
    };
    // Blanks around a line, header lines and ASCII bytes outside the Base64 alphabet are skipped.
    // The second block in the last row is too short to hold a key, so the import succeeds only if
    // reading stops at the first END.
    const Case cases[] = {
        {"as written", pem},
        {"no final line feed", pem.substr(0, pem.size() - 1)},
        {"CRLF line ends", edited_pem([](const std::string& line) { return line + "\r\n"; })},
        {"indented lines",
         edited_pem([](const std::string& line) { return " \t" + line + "  \n"; })},
        {"text before and after", "key follows\n" + pem + "trailing words, even -----END-----\n"},
        {"after an RSA PUBLIC KEY block", pkcs1_block + pem},
        {"header lines and blank lines inside",
         begin + "Comment: the test key\n\n" + pem_body(pem) + "\n" + end},
        {"body on one line", begin + one_line_body + "\n" + end},
        {"body with stray bytes", begin + "*" + pem_body(pem) + "\x7f\n" + end},
        {"only the first block counts", pem + begin + "QUJD\n" + end},
    };
    for (const auto& row : cases) {
        check_same_key(row.name, RsaPublicKey::import_spki_pem(bytes_of_text(row.text)), pair);
    }
}

TEST_CASE("import_spki_pem refusals name the fault and its kind") {
    EVP_PKEY* pair = rsa_1024();
    const std::string pem = spki_pem(pair);
    const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
    const std::string end = "-----END PUBLIC KEY-----\n";
    const std::string body = pem_body(pem);
    // Each row gives the error kind as well as a fragment of the message, because callers can tell
    // damaged input (Value) from a sound key of the wrong algorithm (Type).
    struct Case {
        const char* name;
        std::string text;
        ErrorKind kind;
        std::string_view fragment;
    };
    // A BEGIN before the first block's END is an error, unlike a second block after it. Non-ASCII
    // bytes are refused even outside the block, where other text is ignored. Dropping one
    // character from the body leaves a last Base64 group of three, hence the padding error. The
    // unknown algorithm gives Type, but rsaEncryption around a broken key gives Value.
    const Case cases[] = {
        {"empty", "", ErrorKind::Value, "No PEM start marker"},
        {"RSA PUBLIC KEY label", pem_block("RSA PUBLIC KEY", pkcs1_public_der(pair)),
         ErrorKind::Value, "No PEM start marker"},
        {"BEGIN not alone on its line", "x" + pem, ErrorKind::Value, "No PEM start marker"},
        {"no END", begin + body, ErrorKind::Value, "No PEM end marker"},
        {"END of another label", begin + body + "-----END RSA PUBLIC KEY-----\n", ErrorKind::Value,
         "No PEM end marker"},
        {"second BEGIN", begin + body + pem, ErrorKind::Value, "twice"},
        {"non-ASCII byte in the body", begin + "\xc3\xa9" + body + end, ErrorKind::Value,
         "non-ASCII"},
        {"non-ASCII byte after the block", pem + "\xff", ErrorKind::Value, "non-ASCII"},
        {"incomplete Base64 group", begin + body.substr(1) + end, ErrorKind::Value, "padding"},
        {"not DER", begin + "QUJDREVG\n" + end, ErrorKind::Value, "damaged public key"},
        {"PKCS#1 under the SPKI label", pem_block("PUBLIC KEY", pkcs1_public_der(pair)),
         ErrorKind::Value, "damaged public key"},
        {"rsaEncryption holding no RSA key", pem_block("PUBLIC KEY", kBrokenRsaSpki),
         ErrorKind::Value, "damaged public key"},
        {"SPKI with a third element", pem_block("PUBLIC KEY", with_extra_element(spki_der(pair))),
         ErrorKind::Value, "damaged public key"},
        {"SPKI with a trailing byte", pem_block("PUBLIC KEY", with_trailing_byte(spki_der(pair))),
         ErrorKind::Value, "damaged public key"},
        {"EC key", spki_pem(ec_p256()), ErrorKind::Type, "not a DER-encoded"},
        {"Ed25519 key", spki_pem(ed25519()), ErrorKind::Type, "not a DER-encoded"},
        {"unknown algorithm", pem_block("PUBLIC KEY", kUnknownAlgorithmSpki), ErrorKind::Type,
         "not a DER-encoded"},
    };
    for (const auto& row : cases) {
        CHECK_ERROR_LABELLED(row.name, RsaPublicKey::import_spki_pem(bytes_of_text(row.text)),
                             row.kind, row.fragment);
        CHECK_ROW(row.name, ERR_peek_error() == 0);
    }
}

TEST_CASE("export_pem writes the SubjectPublicKeyInfo PEM of the imported key") {
    EVP_PKEY* pair = rsa_1024();
    const std::string expected = spki_pem(pair);
    // Both input forms must export the same text: the output depends on the numbers, not on the
    // encoding they came in.
    for (const Bytes& data : {pkcs1_public_der(pair), spki_der(pair)}) {
        const std::string exported = RsaPublicKey::import_any(data).export_pem();
        CHECK(exported == expected);
        CHECK(exported.rfind("-----BEGIN PUBLIC KEY-----\n", 0) == 0);
        // The END line is 24 characters and a line feed, 25 in all. The size test comes first so
        // that the subtraction cannot wrap below zero.
        CHECK(exported.size() > 25 &&
              exported.substr(exported.size() - 25) == "-----END PUBLIC KEY-----\n");
    }
}

TEST_CASE("size_in_bytes rounds the modulus up to whole bytes") {
    CHECK(RsaPublicKey::import_any(spki_der(rsa_1024())).size_in_bytes() == 128);
    // 1100 / 8 is 137.5, so the modulus needs 138 bytes.
    CHECK(RsaPublicKey::import_any(spki_der(rsa_1100())).size_in_bytes() == 138);
}
