// Raw public-key opening with the development key: any ciphertext opens to 1
// to k bytes in shortest form, equal to what OpenSSL's unpadded RSA gives for
// the ciphertext reduced mod n.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/bytes.hpp"
#include "crypto/openssl_handles.hpp"
#include "crypto/rsa_ops.hpp"
#include "crypto/rsa_public_key.hpp"
#include "fuzz_check.hpp"

namespace {

using keltra::Bytes;
using keltra::ByteView;
using keltra::crypto::BignumPtr;
using keltra::crypto::BnCtxPtr;
using keltra::crypto::PkeyCtxPtr;
using keltra::crypto::RsaPublicKey;

// service/keys/dev_public.pem: the key the stand-in service signs with.
constexpr std::string_view kDevPublicPem = R"(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDPwChHqHeSXwh1Ax/5fwtZlD5F
uvL4Xx0sgpI4KoXHWoHdJvchI3eOwjzA3iOgE2mdSiI59BPrtAELRGTslspNJ02J
hOxnleQwMkRvBC0H8bMyscl6BQA5KtwZWnOqZ1J6wYVm1tUxS/+5YOAi30yHnrf2
31nWePXUf1pA/eTTxwIDAQAB
-----END PUBLIC KEY-----
)";

// OpenSSL's RSA_NO_PADDING encryption, which takes exactly k bytes below n:
// the ciphertext is reduced mod n first, and the k-byte result shortened.
Bytes reference_open(const RsaPublicKey& key, ByteView ciphertext) {
    BIGNUM* raw_modulus = nullptr;
    fuzz::require(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &raw_modulus) == 1,
                  "EVP_PKEY_get_bn_param");
    const BignumPtr modulus(raw_modulus);
    const BignumPtr value(
        BN_bin2bn(ciphertext.data(), static_cast<int>(ciphertext.size()), nullptr));
    const BignumPtr reduced(BN_new());
    const BnCtxPtr bn_ctx(BN_CTX_new());
    fuzz::require(value && reduced && bn_ctx &&
                      BN_nnmod(reduced.get(), value.get(), modulus.get(), bn_ctx.get()) == 1,
                  "BN_nnmod");

    const std::size_t k = static_cast<std::size_t>(BN_num_bytes(modulus.get()));
    Bytes block(k);
    fuzz::require(
        BN_bn2binpad(reduced.get(), block.data(), static_cast<int>(k)) == static_cast<int>(k),
        "BN_bn2binpad");
    const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    fuzz::require(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1,
                  "RSA_NO_PADDING set-up");
    Bytes opened(k);
    std::size_t written = opened.size();
    fuzz::require(
        EVP_PKEY_encrypt(ctx.get(), opened.data(), &written, block.data(), k) == 1 && written == k,
        "RSA_NO_PADDING encryption");

    std::size_t zeros = 0;
    while (zeros + 1 < opened.size() && opened[zeros] == 0) {
        ++zeros;
    }
    return Bytes(opened.begin() + static_cast<std::ptrdiff_t>(zeros), opened.end());
}

const RsaPublicKey& dev_key() {
    static const RsaPublicKey key = RsaPublicKey::import_spki_pem(keltra::as_bytes(kDevPublicPem));
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const RsaPublicKey& key = dev_key();
    const ByteView ciphertext(data, size);

    // Empty input is the number 0; it may be refused, but nothing else may.
    const auto open = [&] { return keltra::crypto::raw_public_open(key, ciphertext); };
    std::optional<Bytes> opened;
    if (size == 0) {
        opened = fuzz::result_or_error(open, {keltra::ErrorKind::Value}, "raw_public_open(empty)");
    } else {
        opened = fuzz::must_return(open, "raw_public_open");
    }
    if (!opened) {
        return 0;
    }
    fuzz::require(!opened->empty() && opened->size() <= key.size_in_bytes(),
                  "opened block is not 1 to k bytes");
    fuzz::require(opened->front() != 0 || opened->size() == 1,
                  "opened block has a leading zero byte");
    fuzz::require(*opened == reference_open(key, ciphertext),
                  "raw_public_open differs from OpenSSL's unpadded RSA");
    return 0;
}
