/*
 * Chooses, for each crypto call, between a direct C call and the interpreter's vectorcall.
 * call_method_of serves the AES and RSA methods, call_function the plain functions. Both decide by
 * identity against objects held in ModuleState, and a match ends in call_directly. On either path
 * py::require turns a null result into a thrown Python error.
 */
#include "transport/own_crypto.hpp"

#include <algorithm>
#include <array>

#include "state/global.hpp"
#include "transport/recursion_check.hpp"

namespace keltra::transport {

namespace {

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Our fast-call C function (start-up checked the flags) with `self` and the arguments.
template <std::size_t N>
py::Ref call_directly(PyMethodDef* definition, PyObject* self,
                      const std::array<PyObject*, N>& arguments) {
    // ml_meth is declared with a more general function type, so it is cast back to the
    // four-argument form before the call. This holds only for a METH_FASTCALL | METH_KEYWORDS
    // definition; any other would be called with the wrong arguments.
    const auto function =
        reinterpret_cast<FastFunction>(reinterpret_cast<void (*)()>(definition->ml_meth));
    // Named, so that the recursion level stays entered until the function has returned.
    RecursionCheck check(kCallingObject);
    return py::require(function(self, arguments.data(), N, nullptr));
}

// The method `object.<name>` finds, as _PyObject_GetMethod looks: `method` of
// the class `type` itself, not replaced in its dict, not shadowed by an
// attribute of the instance, under the generic attribute lookup.
bool finds_own_method(PyObject* object, PyObject* type, PyObject* name, PyObject* method) {
    PyTypeObject* object_type = Py_TYPE(object);
    // The type must match exactly: an instance of a subclass takes the ordinary path even when it
    // inherits the method unchanged.
    if (reinterpret_cast<PyObject*>(object_type) != type ||
        object_type->tp_getattro != PyObject_GenericGetAttr ||
        _PyType_Lookup(object_type, name) != method) {
        return false;
    }
    // With no instance dict, or one not yet created, nothing can shadow the class method.
    PyObject** slot = _PyObject_GetDictPtr(object);
    if (slot == nullptr || *slot == nullptr) {
        return true;
    }
    py::Ref dict = py::Ref::borrow(*slot);  // a key's __eq__ may replace it
    // A method descriptor gives way to an entry of the same name in the instance dict, so any
    // value found here rules out the direct call.
    if (PyDict_GetItemWithError(dict.get(), name) != nullptr) {
        return false;
    }
    // Null means either "absent" or "lookup failed"; only the error indicator tells them apart.
    if (PyErr_Occurred()) {
        throw py::PythonError{};
    }
    return true;
}

template <std::size_t N>
py::Ref call_method_of(PyObject* object, PyObject* type, PyObject* name, PyObject* method,
                       const std::array<PyObject*, N>& arguments) {
    if (finds_own_method(object, type, name, method)) {
        // The cast relies on the check above: `method` is the descriptor found on the class. It is
        // unbound, so `object` is passed as self.
        return call_directly(reinterpret_cast<PyMethodDescrObject*>(method)->d_method, object,
                             arguments);
    }
    // The vectorcall form wants the object in slot 0 and counts it: for key and text, N is 2, the
    // array is {object, key, text} and the count passed is 3.
    std::array<PyObject*, N + 1> with_self{object};
    std::copy(arguments.begin(), arguments.end(), with_self.begin() + 1);
    return py::require(PyObject_VectorcallMethod(name, with_self.data(), N + 1, nullptr));
}

// A module function: ours while it is the very object start-up bound.
template <std::size_t N>
py::Ref call_function(PyObject* function, PyObject* own,
                      const std::array<PyObject*, N>& arguments) {
    // Identity with the start-up object is what makes the PyCFunctionObject cast valid; a rebound
    // global may be any callable.
    if (function == own) {
        return call_directly(reinterpret_cast<PyCFunctionObject*>(function)->m_ml,
                             PyCFunction_GET_SELF(function), arguments);
    }
    return py::require(PyObject_Vectorcall(function, arguments.data(), N, nullptr));
}

}  // namespace

py::Ref call_aes_cbc_encrypt(const ModuleState& state, PyObject* aes, PyObject* key,
                             PyObject* text) {
    return call_method_of(aes, state.aes_util_type, state.names.aes_cbc_encrypt,
                          state.aes_cbc_encrypt_method, std::array{key, text});
}

py::Ref call_aes_cbc_decrypt(const ModuleState& state, PyObject* aes, PyObject* key,
                             PyObject* sealed) {
    return call_method_of(aes, state.aes_util_type, state.names.aes_cbc_decrypt,
                          state.aes_cbc_decrypt_method, std::array{key, sealed});
}

py::Ref call_rsa_encrypt(const ModuleState& state, PyObject* rsa, PyObject* key) {
    return call_method_of(rsa, state.rsa_util_type, state.names.encrypt, state.rsa_encrypt_method,
                          std::array{key});
}

py::Ref call_md5_encrypt(const ModuleState& state, PyObject* md5, PyObject* text) {
    return call_function(md5, state.md5_encrypt_function, std::array{text});
}

py::Ref call_decrypt_with_public_key(const ModuleState& state, PyObject* open, PyObject* wrapped,
                                     PyObject* pem) {
    return call_function(open, state.decrypt_with_public_key_function, std::array{wrapped, pem});
}

}  // namespace keltra::transport
