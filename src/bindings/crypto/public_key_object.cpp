/*
 * Wraps a crypto::RsaPublicKey in a read-only Python heap type. new_public_key allocates the
 * instance and hands it a heap copy of the key, which dealloc deletes; the getters and methods
 * reach it through key_of, which checks nothing. C++ callers holding an arbitrary object go
 * through public_key_of, which tests the type first. The pointer it returns is borrowed and lasts
 * as long as the Python object.
 */
#include "bindings/crypto/public_key_object.hpp"

#include <string>

#include "py/error.hpp"

namespace keltra::bindings {

namespace {

// Instances are raw memory from tp_alloc and no C++ constructor runs on them, so the key is an
// owning pointer and not a member object.
struct PublicKeyObject {
    PyObject ob_base;
    crypto::RsaPublicKey* key;
};

const crypto::RsaPublicKey& key_of(PyObject* self) {
    return *reinterpret_cast<PublicKeyObject*>(self)->key;
}

// The type is read before the memory is freed, and its reference is dropped last: each instance of
// a heap type owns one, and tp_free is still reached through the type.
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<PublicKeyObject*>(self)->key;
    type->tp_free(self);
    Py_DECREF(type);
}

// int.from_bytes(bytes, "big"), through the call protocol.
py::Ref int_from_big_endian(const Bytes& bytes) {
    // Most significant byte first: the bytes 01 00 01 give 65537, and leading zero bytes would not
    // change the number.
    const py::Ref data = py::require(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
    const py::Ref method = py::require(PyUnicode_FromString("from_bytes"));
    const py::Ref order = py::require(PyUnicode_FromString("big"));
    return py::require(PyObject_CallMethodObjArgs(reinterpret_cast<PyObject*>(&PyLong_Type),
                                                  method.get(), data.get(), order.get(), nullptr));
}

PyObject* get_n(PyObject* self, void*) {
    return py::guarded("Keltra.RsaPublicKey.n",
                       [&] { return int_from_big_endian(key_of(self).modulus()); });
}

PyObject* get_e(PyObject* self, void*) {
    return py::guarded("Keltra.RsaPublicKey.e",
                       [&] { return int_from_big_endian(key_of(self).public_exponent()); });
}

PyObject* size_in_bits(PyObject* self, PyObject*) {
    return PyLong_FromSize_t(key_of(self).size_in_bits());
}

PyObject* has_private(PyObject*, PyObject*) {
    Py_RETURN_FALSE;
}

// PEM text without the final line feed, the form the configuration uses.
PyObject* export_key(PyObject* self, PyObject*) {
    return py::guarded("Keltra.RsaPublicKey.export_key", [&] {
        std::string pem = key_of(self).export_pem();
        // Removes every trailing line feed, however many there are; the empty test keeps back()
        // valid.
        while (!pem.empty() && pem.back() == '\n') {
            pem.pop_back();
        }
        return py::require(PyUnicode_FromStringAndSize(pem.data(), std::ssize(pem)));
    });
}

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<Keltra RSA public key, %zu bits>", key_of(self).size_in_bits());
}

PyGetSetDef getsets[] = {
    {"n", get_n, nullptr, "The modulus.", nullptr},
    {"e", get_e, nullptr, "The public exponent.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"size_in_bits", size_in_bits, METH_NOARGS,
     "size_in_bits($self, /)\n--\n\nModulus size in bits."},
    {"has_private", has_private, METH_NOARGS,
     "has_private($self, /)\n--\n\nAlways False: a public key."},
    {"export_key", export_key, METH_NOARGS,
     "export_key($self, /)\n--\n\nThe key as PEM text (SubjectPublicKeyInfo)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getsets},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("An RSA public key.")},
    {0, nullptr},
};

// Disallowing instantiation stops Python code from making an object whose key is null, which
// key_of would dereference. Without the base-type flag there are no Python subclasses either. The
// instance holds no Python references beyond its type, and the type does not take part in garbage
// collection.
PyType_Spec spec = {
    "Keltra.RsaPublicKey",
    sizeof(PublicKeyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyObject* make_public_key_type(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

py::Ref new_public_key(PyObject* key_type, crypto::RsaPublicKey key) {
    auto* type = reinterpret_cast<PyTypeObject*>(key_type);
    // tp_alloc zero-fills the object, so if copying the key throws, the Ref releases an instance
    // with a null key and dealloc's delete does nothing.
    py::Ref object = py::require(type->tp_alloc(type, 0));
    reinterpret_cast<PublicKeyObject*>(object.get())->key =
        new crypto::RsaPublicKey(std::move(key));
    return object;
}

const crypto::RsaPublicKey* public_key_of(PyObject* object, PyObject* key_type) noexcept {
    // Must come before the cast: softPara.pubKey starts out as an empty str, whose memory has no
    // key pointer to read.
    if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(key_type))) {
        return nullptr;
    }
    return reinterpret_cast<PublicKeyObject*>(object)->key;
}

}  // namespace keltra::bindings
