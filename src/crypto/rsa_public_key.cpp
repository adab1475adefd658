#include "crypto/rsa_public_key.hpp"

#include <climits>
#include <cstring>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/base64.hpp"
#include "crypto/error.hpp"
#include "crypto/openssl_error.hpp"

namespace keltra::crypto {

namespace {

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509PubkeyFree {
    void operator()(X509_PUBKEY* spki) const noexcept { X509_PUBKEY_free(spki); }
};
struct BignumFree {
    void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
struct OpensslFree {
    void operator()(void* memory) const noexcept { OPENSSL_free(memory); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SpkiPtr = std::unique_ptr<X509_PUBKEY, X509PubkeyFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;
using OpensslPtr = std::unique_ptr<char, OpensslFree>;

constexpr const char kSpkiLabel[] = "PUBLIC KEY";
constexpr const char kPkcs1Label[] = "RSA PUBLIC KEY";
constexpr std::string_view kSpkiBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kSpkiEnd = "-----END PUBLIC KEY-----";
constexpr const char kUnsupported[] = "RSA key format is not supported";

[[noreturn]] void throw_unsupported() {
    ERR_clear_error();
    throw_value_error(kUnsupported);
}

// OpenSSL takes input lengths as int or long.
bool fits_openssl_length(std::size_t size) noexcept {
    return size <= INT_MAX;
}

// The decoders below must read the whole input: trailing bytes mean it was
// not the structure asked for.
SpkiPtr parse_spki(ByteView der) {
    if (!fits_openssl_length(der.size())) {
        return nullptr;
    }
    const unsigned char* cursor = der.data();
    SpkiPtr spki(d2i_X509_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
    if (spki && cursor != der.data() + der.size()) {
        spki.reset();
    }
    return spki;
}

PkeyPtr parse_pkcs1(ByteView der) {
    if (!fits_openssl_length(der.size())) {
        return nullptr;
    }
    const unsigned char* cursor = der.data();
    PkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size())));
    if (key && cursor != der.data() + der.size()) {
        key.reset();
    }
    return key;
}

bool holds_rsa_encryption(const X509_PUBKEY* spki) {
    ASN1_OBJECT* algorithm = nullptr;
    return X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, spki) == 1 &&
           OBJ_obj2nid(algorithm) == NID_rsaEncryption;
}

bool is_rsa(const EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// The key of an rsaEncryption SubjectPublicKeyInfo, or null.
PkeyPtr rsa_key_of(const X509_PUBKEY* spki) {
    return holds_rsa_encryption(spki) ? PkeyPtr(X509_PUBKEY_get(spki)) : nullptr;
}

// An RSA key from either DER form, or null.
PkeyPtr rsa_from_der(ByteView der) {
    if (const SpkiPtr spki = parse_spki(der)) {
        return rsa_key_of(spki.get());
    }
    return parse_pkcs1(der);
}

// The DER of a PEM block, wiped when done: it may be a private key sent by mistake.
struct PemBlockData {
    unsigned char* bytes = nullptr;
    long size = 0;
    ~PemBlockData() { OPENSSL_clear_free(bytes, static_cast<std::size_t>(size)); }
};

PkeyPtr rsa_from_pem(ByteView text) {
    if (!fits_openssl_length(text.size())) {
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        throw_openssl_error("BIO_new_mem_buf");
    }
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    PemBlockData data;
    const int read = PEM_read_bio(bio.get(), &raw_name, &raw_header, &data.bytes, &data.size);
    const OpensslPtr name(raw_name);
    const OpensslPtr header(raw_header);
    if (read != 1) {
        return nullptr;
    }
    const ByteView der(data.bytes, static_cast<std::size_t>(data.size));
    if (std::strcmp(name.get(), kSpkiLabel) == 0) {
        const SpkiPtr spki = parse_spki(der);
        return spki ? rsa_key_of(spki.get()) : nullptr;
    }
    if (std::strcmp(name.get(), kPkcs1Label) == 0) {
        return parse_pkcs1(der);
    }
    return nullptr;
}

bool is_ascii_white_space(char ch) noexcept {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

std::string_view strip(std::string_view line) noexcept {
    while (!line.empty() && is_ascii_white_space(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && is_ascii_white_space(line.back())) {
        line.remove_suffix(1);
    }
    return line;
}

void require_ascii(ByteView text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 0x80) {
            throw_value_error("PEM text holds a non-ASCII byte at offset " + std::to_string(i));
        }
    }
}

// The Base64 body of the first PUBLIC KEY block: the lines between its BEGIN
// and END lines, header lines ("Name: value") left out.
std::string spki_pem_body(std::string_view text) {
    std::string body;
    bool in_block = false;
    bool seen_begin = false;
    while (!text.empty()) {
        const std::size_t line_end = text.find('\n');
        const std::string_view line = strip(text.substr(0, line_end));
        text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
        if (line.empty()) {
            continue;
        }
        if (line == kSpkiBegin) {
            if (in_block) {
                throw_value_error("Seen start marker \"" + std::string(kSpkiBegin) + "\" twice");
            }
            in_block = true;
            seen_begin = true;
            continue;
        }
        if (!in_block) {
            continue;
        }
        if (line == kSpkiEnd) {
            in_block = false;
            break;
        }
        if (line.find(':') != std::string_view::npos) {
            continue;
        }
        body.append(line);
    }
    if (!seen_begin) {
        throw_value_error("No PEM start marker \"" + std::string(kSpkiBegin) + "\" found");
    }
    if (in_block) {
        throw_value_error("No PEM end marker \"" + std::string(kSpkiEnd) + "\" found");
    }
    return body;
}

Bytes bignum_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        throw_openssl_error(name);
    }
    BignumPtr value(raw);
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), bytes.data());
    return bytes;
}

}  // namespace

RsaPublicKey RsaPublicKey::import_any(ByteView data) {
    // DER opens with a SEQUENCE tag; anything else is read as PEM text.
    constexpr unsigned char kDerSequence = 0x30;
    if (data.empty()) {
        throw_unsupported();
    }
    PkeyPtr key = data.front() == kDerSequence ? rsa_from_der(data) : rsa_from_pem(data);
    if (!key || !is_rsa(key.get())) {
        throw_unsupported();
    }
    ERR_clear_error();  // failed tentative decodings leave their reasons behind
    return RsaPublicKey(key.release());
}

RsaPublicKey RsaPublicKey::import_spki_pem(ByteView text) {
    require_ascii(text);
    const std::string body =
        spki_pem_body(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    const SecretBytes der = base64::decode(as_bytes(body));

    SpkiPtr spki = parse_spki(der.view());
    if (!spki) {
        throw_value_error(take_openssl_error("damaged public key"));
    }
    if (!holds_rsa_encryption(spki.get())) {
        ERR_clear_error();
        throw Error(ErrorKind::Type, "This is not a DER-encoded OpenSSL-compatible public key");
    }
    PkeyPtr key(X509_PUBKEY_get(spki.get()));
    if (!key || !is_rsa(key.get())) {
        throw_value_error(take_openssl_error("damaged public key"));
    }
    ERR_clear_error();
    return RsaPublicKey(key.release());
}

Bytes RsaPublicKey::modulus() const {
    return bignum_param(key_.get(), OSSL_PKEY_PARAM_RSA_N);
}

Bytes RsaPublicKey::public_exponent() const {
    return bignum_param(key_.get(), OSSL_PKEY_PARAM_RSA_E);
}

std::size_t RsaPublicKey::size_in_bits() const noexcept {
    const int bits = EVP_PKEY_get_bits(key_.get());
    return bits > 0 ? static_cast<std::size_t>(bits) : 0;
}

std::string RsaPublicKey::export_pem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
        throw_openssl_error("PEM_write_bio_PUBKEY");
    }
    char* pem = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &pem);
    return std::string(pem, static_cast<std::size_t>(size));
}

}  // namespace keltra::crypto
