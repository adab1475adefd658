#include "crypto/rsa_public_key.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/error.hpp"
#include "crypto/base64.hpp"
#include "crypto/openssl_error.hpp"

namespace keltra::crypto {

namespace {

constexpr const char kSpkiLabel[] = "PUBLIC KEY";
constexpr const char kPkcs1Label[] = "RSA PUBLIC KEY";
constexpr std::string_view kSpkiBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kSpkiEnd = "-----END PUBLIC KEY-----";
constexpr const char kUnsupported[] = "RSA key format is not supported";
// OpenSSL's RSA encrypts with an exponent of more than 64 bits only under a
// modulus of at most 3072 bits (its OPENSSL_RSA_MAX_PUBEXP_BITS and
// OPENSSL_RSA_SMALL_MODULUS_BITS, deprecated names in 3.0).
constexpr int kSmallModulusBits = 3072;
constexpr int kMaxLargeModulusExponentBits = 64;

[[noreturn]] void throw_unsupported() {
    ERR_clear_error();
    throw_value_error(kUnsupported);
}

// OpenSSL takes input lengths as int or long.
bool fits_openssl_length(std::size_t size) noexcept {
    return size <= INT_MAX;
}

// An RSAPublicKey (PKCS#1) that spans the whole input, or null.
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

// A SubjectPublicKeyInfo read into its two parts, the key left undecoded.
// d2i_X509_PUBKEY would decode the key as well, through OpenSSL 3.0's provider
// decoders: some 100 us a call, where the RSA reader takes about 1 us.
struct Spki {
    Owned<X509_ALGOR, X509_ALGOR_free> algorithm;
    Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> key;

    bool is_rsa_encryption() const noexcept {
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm.get());
        return OBJ_obj2nid(oid) == NID_rsaEncryption;
    }
    // The RSA key it holds, or null when the key bytes are not an RSAPublicKey.
    PkeyPtr rsa_key() const {
        return parse_pkcs1(ByteView(ASN1_STRING_get0_data(key.get()),
                                    static_cast<std::size_t>(ASN1_STRING_length(key.get()))));
    }
};

// SEQUENCE { AlgorithmIdentifier, BIT STRING } spanning the whole input.
std::optional<Spki> parse_spki(ByteView der) {
    if (!fits_openssl_length(der.size())) {
        return std::nullopt;
    }
    const unsigned char* cursor = der.data();
    long content_size = 0;
    int tag = 0;
    int tag_class = 0;
    const int header =
        ASN1_get_object(&cursor, &content_size, &tag, &tag_class, static_cast<long>(der.size()));
    // Exactly "constructed": no error bit, no indefinite length.
    if (header != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || tag_class != V_ASN1_UNIVERSAL ||
        cursor + content_size != der.data() + der.size()) {
        return std::nullopt;
    }
    const unsigned char* const end = cursor + content_size;
    Spki spki;
    spki.algorithm.reset(d2i_X509_ALGOR(nullptr, &cursor, end - cursor));
    if (!spki.algorithm) {
        return std::nullopt;
    }
    spki.key.reset(d2i_ASN1_BIT_STRING(nullptr, &cursor, end - cursor));
    if (!spki.key || cursor != end) {
        return std::nullopt;
    }
    return spki;
}

// An RSA key from either DER form, or null.
PkeyPtr rsa_from_der(ByteView der) {
    if (const std::optional<Spki> spki = parse_spki(der)) {
        return spki->is_rsa_encryption() ? spki->rsa_key() : nullptr;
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
    const OpensslPtr<char> name(raw_name);
    const OpensslPtr<char> header(raw_header);
    if (read != 1) {
        return nullptr;
    }
    const ByteView der(data.bytes, static_cast<std::size_t>(data.size));
    if (std::strcmp(name.get(), kSpkiLabel) == 0) {
        const std::optional<Spki> spki = parse_spki(der);
        return spki && spki->is_rsa_encryption() ? spki->rsa_key() : nullptr;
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

// A key number, or null when it cannot be read. A buffer of the modulus size
// (which holds n, and e of any sane key) spares EVP_PKEY_get_bn_param's 2 KB
// buffer, which costs some 30K instructions a number; a number that does not
// fit takes that slow path.
BignumPtr key_number(const EVP_PKEY* key, const char* name) {
    constexpr std::size_t kMinimumBuffer = 16;
    const int modulus_size = EVP_PKEY_get_size(key);
    Bytes native(
        std::max(kMinimumBuffer, modulus_size > 0 ? static_cast<std::size_t>(modulus_size) : 0));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_BN(name, native.data(), native.size()),
                           OSSL_PARAM_construct_end()};
    if (EVP_PKEY_get_params(key, params) == 1 && OSSL_PARAM_modified(params) &&
        params[0].return_size <= native.size()) {
        return BignumPtr(
            BN_native2bn(native.data(), static_cast<int>(params[0].return_size), nullptr));
    }
    ERR_clear_error();
    BIGNUM* slow = nullptr;
    return BignumPtr(EVP_PKEY_get_bn_param(key, name, &slow) == 1 ? slow : nullptr);
}

bool is_odd_above_one(const BIGNUM* number) noexcept {
    return BN_is_odd(number) && BN_cmp(number, BN_value_one()) > 0;
}

struct KeyNumbers {
    BignumPtr n;
    BignumPtr e;
};

// The numbers of a key that can be an RSA key OpenSSL encrypts with, or none.
std::optional<KeyNumbers> usable_numbers(const EVP_PKEY* key) {
    KeyNumbers numbers{key_number(key, OSSL_PKEY_PARAM_RSA_N),
                       key_number(key, OSSL_PKEY_PARAM_RSA_E)};
    if (!numbers.n || !numbers.e || !is_odd_above_one(numbers.n.get()) ||
        !is_odd_above_one(numbers.e.get())) {
        return std::nullopt;
    }
    if (BN_num_bits(numbers.n.get()) > kSmallModulusBits &&
        BN_num_bits(numbers.e.get()) > kMaxLargeModulusExponentBits) {
        return std::nullopt;
    }
    return numbers;
}

Bytes big_endian(const BIGNUM* number) {
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

}  // namespace

RsaPublicKey::RsaPublicKey(PkeyPtr key, BignumPtr n, BignumPtr e)
    : key_(std::move(key)),
      n_(std::move(n)),
      e_(std::move(e)),
      encryption_(std::make_unique<EncryptionTemplate>()) {}

RsaPublicKey RsaPublicKey::import_any(ByteView data) {
    // DER opens with a SEQUENCE tag; anything else is read as PEM text.
    constexpr unsigned char kDerSequence = 0x30;
    if (data.empty()) {
        throw_unsupported();
    }
    PkeyPtr key = data.front() == kDerSequence ? rsa_from_der(data) : rsa_from_pem(data);
    std::optional<KeyNumbers> numbers = key ? usable_numbers(key.get()) : std::nullopt;
    if (!numbers) {
        throw_unsupported();
    }
    ERR_clear_error();  // failed tentative decodings leave their reasons behind
    return RsaPublicKey(std::move(key), std::move(numbers->n), std::move(numbers->e));
}

RsaPublicKey RsaPublicKey::import_spki_pem(ByteView text) {
    require_ascii(text);
    const std::string body =
        spki_pem_body(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    const SecretBytes der = base64::decode(as_bytes(body));

    const std::optional<Spki> spki = parse_spki(der.view());
    if (!spki) {
        throw_value_error(take_openssl_error("damaged public key"));
    }
    if (!spki->is_rsa_encryption()) {
        ERR_clear_error();
        throw Error(ErrorKind::Type, "This is not a DER-encoded OpenSSL-compatible public key");
    }
    PkeyPtr key = spki->rsa_key();
    std::optional<KeyNumbers> numbers = key ? usable_numbers(key.get()) : std::nullopt;
    if (!numbers) {
        throw_value_error(take_openssl_error("damaged public key"));
    }
    ERR_clear_error();
    return RsaPublicKey(std::move(key), std::move(numbers->n), std::move(numbers->e));
}

Bytes RsaPublicKey::modulus() const {
    return big_endian(n_.get());
}

Bytes RsaPublicKey::public_exponent() const {
    return big_endian(e_.get());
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

PkeyCtxPtr RsaPublicKey::new_encryption_context() const {
    const std::lock_guard lock(encryption_->mutex);
    PkeyCtxPtr& original = encryption_->context;
    if (!original) {
        PkeyCtxPtr made(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
        if (!made || EVP_PKEY_encrypt_init(made.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(made.get(), RSA_PKCS1_PADDING) != 1) {
            throw_openssl_error("RSA encryption set-up");
        }
        original = std::move(made);
    }
    PkeyCtxPtr context(EVP_PKEY_CTX_dup(original.get()));
    if (!context) {
        throw_openssl_error("EVP_PKEY_CTX_dup");
    }
    return context;
}

}  // namespace keltra::crypto
