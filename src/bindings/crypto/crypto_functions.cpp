// The module functions md5_encrypt and decrypt_with_public_key.
#include "bindings/crypto/crypto_classes.hpp"
#include "bindings/crypto/key_argument.hpp"
#include "crypto/base64.hpp"
#include "crypto/md5.hpp"
#include "crypto/rsa_ops.hpp"
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "py/text.hpp"
#include "state/state.hpp"

namespace keltra::bindings {

namespace {

constexpr py::FunctionSignature<1> kMd5Encrypt = {
    "md5_encrypt",
    {{{"input_string"}}},
    "\n    使用MD5算法对字符串进行加密。\n\n    参数:\n    input_string (str): "
    "需要加密的原始字符串。\n\n"
    "    返回:\n    str: 加密后的MD5哈希值，以32位小写十六进制字符串表示。\n    "};
constexpr py::FunctionSignature<2> kDecryptWithPublicKey = {"decrypt_with_public_key",
                                                            {{{"ciphertext"}, {"public_key_pem"}}}};

// Hashes the UTF-8 encoding of the text, not its code points. text_argument rejects bytes as well
// as numbers, so a caller holding raw bytes must decode them to str first.
PyObject* md5_encrypt(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kMd5Encrypt>(), [&] {
        auto [text] = py::parse_arguments(kMd5Encrypt, args, nargs, kwnames);
        const crypto::Md5Hex digest =
            crypto::md5_hex(*state_of(module).algorithms, text_argument(text));
        // The callback has to fill exactly digest.size() characters, the length the str is created
        // with.
        return py::new_ascii_text(digest.size(),
                                  [&](char* out) { std::copy(digest.begin(), digest.end(), out); });
    });
}

// Accepts str or a bytes-like value. The accepts test comes first because TextOrBuffer is built
// only from a type it can read, and `text` stays in scope until the import has finished with its
// view. No return follows raise_format, so that call must not come back.
crypto::RsaPublicKey read_pem_argument(PyObject* pem) {
    if (py::TextOrBuffer::accepts(pem)) {
        const py::TextOrBuffer text(pem);
        return crypto::RsaPublicKey::import_spki_pem(text.bytes());
    }
    py::raise_format(PyExc_TypeError,
                     "public_key_pem must be PEM text (str or bytes), not '%.100s'",
                     Py_TYPE(pem)->tp_name);
}

// Opens a block the service made with its private key: raw c^e mod n, then a
// lenient Base64 round trip that keeps only the payload's Base64 characters.
PyObject* decrypt_with_public_key(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kDecryptWithPublicKey>(), [&] {
        auto [ciphertext, pem] = py::parse_arguments(kDecryptWithPublicKey, args, nargs, kwnames);
        // Decoded before the key is parsed, so when both arguments are bad the ciphertext's error
        // is the one raised.
        const SecretBytes block = base64::decode(py::AsciiOrBytes(ciphertext).bytes());
        const crypto::RsaPublicKey key = read_pem_argument(pem);
        // The opened block is used as it comes, with no padding step. Filler bytes such as 0x00,
        // 0x01 and 0xFF lie outside the Base64 alphabet, so the lenient decode that follows passes
        // over them.
        const Bytes opened = crypto::raw_public_open(key, block.view());
        const SecretBytes payload = base64::decode(opened);
        // The caller receives Base64 text, not the payload's bytes, and still has one decode to
        // do.
        return py::new_ascii_text(base64::encoded_size(payload.size()),
                                  [&](char* out) { base64::encode_into(payload.view(), out); });
    });
}

}  // namespace

// Defined outside the unnamed namespace because functions.cpp declares it extern and puts its
// address in the module's table. The two flags fix the C signature: an argument vector, its count
// and a tuple of keyword names.
PyMethodDef decrypt_with_public_key_def = {
    kDecryptWithPublicKey.name, KELTRA_METHOD(decrypt_with_public_key),
    METH_FASTCALL | METH_KEYWORDS, py::doc_of<kDecryptWithPublicKey>()};

PyMethodDef md5_encrypt_def = {kMd5Encrypt.name, KELTRA_METHOD(md5_encrypt),
                               METH_FASTCALL | METH_KEYWORDS, py::doc_of<kMd5Encrypt>()};

}  // namespace keltra::bindings
