// AESUtil: AES-CBC of texts under fitted keys and the instance's IV, with
// Base64 ciphertext.
#include "bindings/crypto/crypto_classes.hpp"
#include "bindings/crypto/key_argument.hpp"
#include "bindings/records/record_type.hpp"
#include "crypto/aes_cbc.hpp"
#include "crypto/base64.hpp"
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "py/text.hpp"
#include "state/state.hpp"

namespace keltra::bindings {

namespace {

// The defaults are Python literals as text, quotes included; init takes the default objects
// themselves from the module state.
constexpr py::FunctionSignature<2> kInit = {
    py::kConstructor,
    {{{"key", "'" KELTRA_AES_DEFAULT_KEY "'"}, {"iv", "b'" KELTRA_AES_DEFAULT_IV "'"}}},
    "",
    "AESUtil"};
constexpr py::FunctionSignature<2> kAdjustKeyIv = {
    "adjust_key_iv",
    {{{"key_str"}, {"length", "24"}}},
    "\n        调整密钥和IV的长度，不足时用0x00填充，超出部分忽略。\n        ",
    "AESUtil"};
constexpr py::FunctionSignature<2> kEncrypt = {"aes_cbc_encrypt",
                                               {{{"key"}, {"data"}}},
                                               "\n        使用AES-192-CBC加密数据。\n        ",
                                               "AESUtil"};
constexpr py::FunctionSignature<2> kDecrypt = {"aes_cbc_decrypt",
                                               {{{"key"}, {"encrypted_data"}}},
                                               "\n        使用AES-192-CBC解密数据。\n        ",
                                               "AESUtil"};

// The key is fitted by calling adjust_key_iv through the instance, so a subclass that overrides
// the method changes what the constructor stores. The IV is stored as given, without fitting.
int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::guarded_status(py::qualified_name_of<kInit>(), [&] {
        auto [key_argument, iv_argument] = py::parse_tuple_arguments(kInit, args, kwargs);
        ModuleState& state = state_of_type(Py_TYPE(self));
        PyObject* key = key_argument != nullptr ? key_argument : state.default_key;
        PyObject* iv = iv_argument != nullptr ? iv_argument : state.default_iv;
        py::Ref fitted =
            py::require(PyObject_CallMethodOneArg(self, state.names.adjust_key_iv, key));
        // Both attributes are set only once fitting has succeeded, so a key that is refused leaves
        // the instance as it was. The cipher methods below fit their own key argument and do not
        // read Key.
        bindings::set_attributes(self, {{state.names.Key, fitted.get()}, {state.names.IV, iv}});
    });
}

PyObject* adjust_key_iv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kAdjustKeyIv>(), [&] {
        auto [key_text, length] = py::parse_arguments(kAdjustKeyIv, args, nargs, kwnames);
        // Under the fitting rules a text of fewer than 24 characters is cut or zero-filled: "abc"
        // with length 5 gives 61 62 63 00 00, and with length -1 gives "ab". From 24 characters
        // on, the whole text stays and length has no effect.
        const SecretBytes key = fit_key_argument(key_text, length);
        return py::require(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(key.data()),
                                                     static_cast<Py_ssize_t>(key.size())));
    });
}

PyObject* aes_cbc_encrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kEncrypt>(), [&] {
        auto [key_text, data] = py::parse_arguments(kEncrypt, args, nargs, kwnames);
        const crypto::Algorithms& algorithms = *state_of_type(Py_TYPE(self)).algorithms;
        const SecretBytes key = fit_key_argument(key_text);
        // The result is dropped, as the call serves to check the key size before the IV and data
        // are looked at. Fitting does not ensure a usable size: a short text becomes 24 bytes, but
        // 30 ASCII characters stay 30 bytes, which is no AES key size.
        crypto::cipher_for_key(algorithms, key.size());
        // Taken from the instance on each call, so encryption and decryption match only while the
        // instance holds the same IV.
        const IvArgument iv(self);
        const ByteView plaintext = text_argument(data);
        const Bytes ciphertext =
            crypto::aes_cbc_encrypt(algorithms, key.view(), iv.bytes(), plaintext);
        // The string is allocated at its final length and encoded in place, so encoded_size must
        // agree exactly with what encode_into writes: 16 ciphertext bytes make 24 characters.
        return py::new_ascii_text(base64::encoded_size(ciphertext.size()),
                                  [&](char* out) { base64::encode_into(ciphertext, out); });
    });
}

PyObject* aes_cbc_decrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kDecrypt>(), [&] {
        auto [key_text, encrypted_data] = py::parse_arguments(kDecrypt, args, nargs, kwnames);
        const crypto::Algorithms& algorithms = *state_of_type(Py_TYPE(self)).algorithms;
        const SecretBytes key = fit_key_argument(key_text);
        // Decoding comes before the key size check, so when both the Base64 and the key size are
        // bad, the Base64 error is the one raised.
        const SecretBytes ciphertext = base64::decode(py::AsciiOrBytes(encrypted_data).bytes());
        crypto::cipher_for_key(algorithms, key.size());
        const IvArgument iv(self);
        const SecretBytes plaintext =
            crypto::aes_cbc_decrypt(algorithms, key.view(), iv.bytes(), ciphertext.view());
        // Strict decoding raises UnicodeDecodeError for bytes that are not UTF-8, which a wrong
        // key or IV can produce. The string is a copy; the plaintext buffer is wiped on return.
        return py::require(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(plaintext.data()),
                                                static_cast<Py_ssize_t>(plaintext.size()),
                                                "strict"));
    });
}

// No METH_METHOD: see py/methods.hpp.
PyMethodDef methods[] = {
    {kAdjustKeyIv.name, KELTRA_METHOD(adjust_key_iv), METH_FASTCALL | METH_KEYWORDS,
     py::doc_of<kAdjustKeyIv>()},
    {kEncrypt.name, KELTRA_METHOD(aes_cbc_encrypt), METH_FASTCALL | METH_KEYWORDS,
     py::doc_of<kEncrypt>()},
    {kDecrypt.name, KELTRA_METHOD(aes_cbc_decrypt), METH_FASTCALL | METH_KEYWORDS,
     py::doc_of<kDecrypt>()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Slots are untyped pointers, so the compiler will not notice if init stops matching the signature
// that Py_tp_init expects. The class docstring comes from the constructor's signature, kInit.
PyObject* make_aes_util_type(PyObject* module) {
    return bindings::make_record_type(module, "Keltra.AESUtil",
                                      {{Py_tp_init, reinterpret_cast<void*>(init)},
                                       {Py_tp_methods, methods},
                                       {Py_tp_getset, bindings::dict_only_getsets},
                                       {Py_tp_doc, const_cast<char*>(py::doc_of<kInit>())}});
}

}  // namespace keltra::bindings
