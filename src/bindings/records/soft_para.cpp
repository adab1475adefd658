// softPara: the client configuration, with the computed properties `key`
// (the request key of the current crypto mode) and `pubKey` (the parsed
// public key of the service).
#include "bindings/crypto/crypto_classes.hpp"
#include "bindings/records/record_classes.hpp"
#include "bindings/records/record_type.hpp"
#include "crypto/random.hpp"
#include "py/arguments.hpp"
#include "py/text.hpp"
#include "state/crypto_mode.hpp"
#include "state/global.hpp"
#include "state/state.hpp"

namespace keltra::bindings {

namespace {

// Counted in characters; being ASCII, they are also 24 bytes, the key size that cipher_for_key
// maps to AES-192.
constexpr std::size_t kRequestKeyLength = 24;

// Builds a new dict on each call, so changing one softPara's headers does not affect another
// instance. Token is present from the start with an empty value.
py::Ref default_headers() {
    static constexpr std::pair<const char*, const char*> kHeaders[] = {
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "zh-CN,zh;q=0.9"},
        {"Cache-Control", "no-cache"},
        {"Content-Type", "application/json"},
        {"Pragma", "no-cache"},
        {"Token", ""},
        {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; WOW64)"},
    };
    py::Ref headers = py::require(PyDict_New());
    for (const auto& [name, value] : kHeaders) {
        py::Ref text = py::require(PyUnicode_FromString(value));
        // The dict takes its own reference, so `text` may release its one at the end of each pass.
        py::require_status(PyDict_SetItemString(headers.get(), name, text.get()));
    }
    return headers;
}

constexpr py::FunctionSignature<0> kInit = {py::kConstructor, {}, "", "softPara"};

int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::guarded_status(py::qualified_name_of<kInit>(), [&] {
        py::parse_tuple_arguments(kInit, args, kwargs);
        const Names& names = state_of_type(Py_TYPE(self)).names;
        py::Ref headers = default_headers();
        // key_store and pubKey_store back the key and pubKey properties and are written directly,
        // without the setters. Until a key is imported pubKey therefore reads as an empty str,
        // which RSAUtil.encrypt refuses. The empty cryptoType likewise makes reading key raise
        // ValueError until a mode is chosen.
        set_attributes(self, {
                                 {names.url, names.empty},
                                 {names.sid, names.empty},
                                 {names.cryptoType, names.empty},
                                 {names.key_store, names.empty},
                                 {names.autoHeartBeat, Py_False},
                                 {names.pubKey_store, names.empty},
                                 {names.cryptoKeyAes, names.empty},
                                 {names.pubKeyStr, names.empty},
                                 {names.headers, headers.get()},
                             });
    });
}

// The result depends on cryptoType at the moment of reading. In Wrapped mode two reads give two
// different keys, so a caller must read once and keep the value for everything that has to use the
// same key. A key assigned through the setter is returned only in Signed mode.
PyObject* get_key(PyObject* self, void*) {
    return py::guarded("Keltra.softPara.key", [&]() -> py::Ref {
        const Names& names = state_of_type(Py_TYPE(self)).names;
        py::Ref mode = py::get_attr(self, names.cryptoType);
        if (py::equals(mode.get(), names.empty)) {
            py::raise(PyExc_ValueError, "加密类型不能为空!");
        }
        // Plain needs no key, Signed uses the shared one, Wrapped a fresh one.
        if (mode_is(mode.get(), CryptoMode::Plain)) {
            // names.empty belongs to the module state; borrow gives the caller a reference of its
            // own.
            return py::Ref::borrow(names.empty);
        }
        if (mode_is(mode.get(), CryptoMode::Signed)) {
            return py::get_attr(self, names.key_store);
        }
        if (mode_is(mode.get(), CryptoMode::Wrapped)) {
            const std::string key = crypto::random_alphanumeric(kRequestKeyLength);
            return py::new_ascii_text(key.size(), [&](char* out) { key.copy(out, key.size()); });
        }
        py::raise(PyExc_ValueError, "未知的加密类型!");
    });
}

// Python signals `del obj.name` by calling the setter with a null value, so both setters test for
// null before touching it.
[[noreturn]] void refuse_delete(const char* property) {
    py::raise_format(PyExc_AttributeError, "can't delete attribute '%s'", property);
}

// Stores the value without checking its type, length or the current mode; a wrong value shows up
// only where the key is used.
int set_key(PyObject* self, PyObject* value, void*) {
    return py::guarded_status("Keltra.softPara.key", [&] {
        if (value == nullptr) {
            refuse_delete("key");
        }
        py::set_attr(self, state_of_type(Py_TYPE(self)).names.key_store, value);
    });
}

PyObject* get_pub_key(PyObject* self, void*) {
    return py::guarded("Keltra.softPara.pubKey", [&] {
        return py::get_attr(self, state_of_type(Py_TYPE(self)).names.pubKey_store);
    });
}

// The text is stored before it is parsed, so a rejected text stays in
// pubKeyStr while the previous key object stays in place.
int set_pub_key(PyObject* self, PyObject* value, void*) {
    return py::guarded_status("Keltra.softPara.pubKey", [&] {
        if (value == nullptr) {
            refuse_delete("pubKey");
        }
        PyObject* module = module_of_type(Py_TYPE(self));
        const Names& names = state_of(module).names;
        // Assigning an empty str does nothing: it neither clears a key imported earlier nor
        // raises, and pubKeyStr keeps its old text as well.
        if (py::equals(value, names.empty)) {
            return;
        }
        py::set_attr(self, names.pubKeyStr, value);
        py::Ref key = bindings::import_public_key(module, value);
        // Reached only when parsing succeeded, so through this setter pubKey_store receives
        // nothing but key objects.
        py::set_attr(self, names.pubKey_store, key.get());
    });
}

// Entries with a setter are data descriptors, which win over the instance __dict__: an item named
// "key" placed there by hand would not hide the property.
PyGetSetDef getsets[] = {
    {"pubKey", get_pub_key, set_pub_key, nullptr, nullptr},
    {"key", get_key, set_key, nullptr, nullptr},
    KELTRA_RECORD_DICT_GETSET,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* make_soft_para_type(PyObject* module) {
    return make_record_type(module, "Keltra.softPara",
                            {{Py_tp_init, reinterpret_cast<void*>(init)}, {Py_tp_getset, getsets}});
}

}  // namespace keltra::bindings
