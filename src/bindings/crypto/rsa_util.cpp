// RSAUtil: wraps a text with the service's public key held by g_softPara.
#include "bindings/crypto/crypto_classes.hpp"
#include "bindings/crypto/key_argument.hpp"
#include "bindings/crypto/public_key_object.hpp"
#include "bindings/records/record_type.hpp"
#include "crypto/base64.hpp"
#include "crypto/rsa_ops.hpp"
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "py/text.hpp"
#include "state/global.hpp"
#include "state/state.hpp"

namespace keltra::bindings {

namespace {

constexpr py::FunctionSignature<1> kInit = {
    py::kConstructor, {{{"key_size", "1024"}}}, "", "RSAUtil"};
constexpr py::FunctionSignature<1> kEncrypt = {"encrypt", {{{"message"}}}, "", "RSAUtil"};

// key_size is accepted and ignored: the key comes from g_softPara.pubKey.
int init(PyObject*, PyObject* args, PyObject* kwargs) {
    // Parsing still matters although the value is dropped: a call that does not fit the signature
    // fails here.
    return py::guarded_status(py::qualified_name_of<kInit>(),
                              [&] { py::parse_tuple_arguments(kInit, args, kwargs); });
}

// The instance holds no key. The key is looked up through g_softPara on each call, so assigning a
// new pubKey takes effect at the next encrypt, for existing RSAUtil objects too.
PyObject* encrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kEncrypt>(), [&] {
        auto [message] = py::parse_arguments(kEncrypt, args, nargs, kwnames);
        PyObject* module = module_of_type(Py_TYPE(self));
        const ModuleState& state = state_of(module);
        py::Ref soft_para = global(module, state.names.g_softPara);
        py::Ref key_object = py::get_attr(soft_para.get(), state.names.pubKey);
        // Checked before the key, so a message that is not text raises the 'encode' AttributeError
        // even when no key has been set.
        const ByteView plaintext = text_argument(message);
        // Borrowed from key_object, whose reference keeps the key alive until the lambda ends,
        // even if g_softPara.pubKey is replaced meanwhile.
        const crypto::RsaPublicKey* key = public_key_of(key_object.get(), state.key_type);
        if (key == nullptr) {
            py::raise_format(PyExc_AttributeError,
                             "'%.100s' object is not an RSA public key: set g_softPara.pubKey "
                             "to the service's PEM public key first",
                             Py_TYPE(key_object.get())->tp_name);
        }
        // PKCS#1 v1.5 spends at least 11 bytes of a block on padding. With a 1024-bit key the
        // block is 128 bytes, leaving at most 117 for the message, or 39 Chinese characters at
        // three UTF-8 bytes each. The padding is random, so encrypting the same message twice
        // gives different text.
        const Bytes block = crypto::pkcs1v15_encrypt(*key, plaintext);
        return py::new_ascii_text(base64::encoded_size(block.size()),
                                  [&](char* out) { base64::encode_into(block, out); });
    });
}

// No METH_METHOD: see py/methods.hpp.
PyMethodDef methods[] = {
    {kEncrypt.name, KELTRA_METHOD(encrypt), METH_FASTCALL | METH_KEYWORDS, py::doc_of<kEncrypt>()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Lists only what is particular to RSAUtil; make_record_type appends the deallocation and
// garbage-collector slots. The docstring comes from kInit, so the documented signature and the
// parsed one cannot drift apart.
PyObject* make_rsa_util_type(PyObject* module) {
    return bindings::make_record_type(module, "Keltra.RSAUtil",
                                      {{Py_tp_init, reinterpret_cast<void*>(init)},
                                       {Py_tp_methods, methods},
                                       {Py_tp_getset, bindings::dict_only_getsets},
                                       {Py_tp_doc, const_cast<char*>(py::doc_of<kInit>())}});
}

// Called by softPara's pubKey setter. A value of an unsupported type raises ValueError here,
// whereas decrypt_with_public_key answers the same mistake with TypeError. state.key_type must
// already exist, since the parsed key is wrapped in that type.
py::Ref import_public_key(PyObject* module, PyObject* value) {
    const ModuleState& state = state_of(module);
    if (py::TextOrBuffer::accepts(value)) {
        const py::TextOrBuffer key(value);
        return new_public_key(state.key_type, crypto::RsaPublicKey::import_any(key.bytes()));
    }
    py::raise_format(PyExc_ValueError, "RSA key format is not supported: '%.100s'",
                     Py_TYPE(value)->tp_name);
}

}  // namespace keltra::bindings
