/*
 * Turns Python arguments into the byte views and key bytes that the crypto code takes, raising the
 * matching Python exception when a type or length is wrong. A key's text is measured in
 * characters, encoded by text_argument and then fitted to a length that length_argument may
 * supply. IvArgument instead holds a buffer on the IV for its own lifetime. The views are
 * borrowed, so the str or the IvArgument must outlive them.
 */
#include "bindings/crypto/key_argument.hpp"

#include "crypto/aes_cbc.hpp"
#include "crypto/key_fit.hpp"
#include "py/text.hpp"
#include "state/state.hpp"

namespace keltra::bindings {

namespace {

std::int64_t length_argument(PyObject* length) {
    if (length == nullptr) {
        return crypto::kDefaultKeyLength;
    }
    // PyNumber_Index takes ints and objects with __index__ but refuses floats, so 24.0 raises
    // TypeError and is not rounded.
    py::Ref index = py::require(PyNumber_Index(length));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) {
        py::raise(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
    }
    // -1 is also a valid converted value; only a pending exception makes it an error.
    if (value == -1 && PyErr_Occurred()) {
        throw py::PythonError{};
    }
    return value;
}

}  // namespace

SecretBytes fit_key_argument(PyObject* key_text, PyObject* length) {
    // The size counts characters while the view counts bytes: a key of two Chinese characters has
    // count 2 and six UTF-8 bytes. fit_key needs both.
    const Py_ssize_t characters = PyObject_Size(key_text);
    if (characters < 0) {
        throw py::PythonError{};
    }
    const ByteView utf8 = text_argument(key_text);
    const auto count = static_cast<std::size_t>(characters);
    const std::int64_t fitted_length =
        count < crypto::kKeyFitThreshold ? length_argument(length) : crypto::kDefaultKeyLength;
    return crypto::fit_key(utf8, count, fitted_length);
}

ByteView text_argument(PyObject* value) {
    if (!PyUnicode_Check(value)) {
        py::raise_no_attribute(value, "encode");
    }
    return as_bytes(py::utf8_of(value));
}

IvArgument::IvArgument(PyObject* aes_util)
    : iv_(py::require(PyObject_GetAttr(aes_util, state_of_type(Py_TYPE(aes_util)).names.IV))) {
    PyObject* iv = iv_.get();
    if (PyUnicode_Check(iv)) {
        py::raise(PyExc_TypeError, "IV must be a bytes value of 16 bytes, not str");
    }
    if (!PyObject_CheckBuffer(iv)) {
        py::raise_format(PyExc_ValueError, "IV must be a bytes value of 16 bytes, not '%.100s'",
                         Py_TYPE(iv)->tp_name);
    }
    py::require_status(PyObject_GetBuffer(iv, &view_, PyBUF_SIMPLE));
    if (view_.len != static_cast<Py_ssize_t>(crypto::kAesBlock)) {
        const Py_ssize_t length = view_.len;
        // Released by hand because a constructor that throws never gets its destructor run.
        PyBuffer_Release(&view_);
        py::raise_format(PyExc_ValueError, "Incorrect IV length (%zd bytes, it must be 16)",
                         length);
    }
}

IvArgument::~IvArgument() {
    if (view_.obj != nullptr) {
        PyBuffer_Release(&view_);
    }
}

ByteView IvArgument::bytes() const noexcept {
    return {static_cast<const unsigned char*>(view_.buf), static_cast<std::size_t>(view_.len)};
}

}  // namespace keltra::bindings
