#include "py/text.hpp"

namespace keltra::py {

std::string_view utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        throw PythonError{};
    }
    return {data, static_cast<std::size_t>(size)};
}

Buffer::Buffer(PyObject* object) {
    require_status(PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE));
}

TextOrBuffer::TextOrBuffer(PyObject* object) {
    if (PyUnicode_Check(object)) {
        const std::string_view text = utf8_of(object);
        bytes_ = {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
        return;
    }
    require_status(PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE));
    has_buffer_ = true;
    bytes_ = {static_cast<const unsigned char*>(view_.buf), static_cast<std::size_t>(view_.len)};
}

AsciiOrBytes::AsciiOrBytes(PyObject* object) {
    if (PyUnicode_Check(object)) {
        if (!PyUnicode_IS_ASCII(object)) {
            raise(PyExc_ValueError, "string argument should contain only ASCII characters");
        }
        bytes_ = {static_cast<const unsigned char*>(PyUnicode_DATA(object)),
                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))};
        return;
    }
    if (!PyObject_CheckBuffer(object)) {
        raise_format(PyExc_TypeError,
                     "argument should be a bytes-like object or ASCII string, not '%.100s'",
                     Py_TYPE(object)->tp_name);
    }
    require_status(PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE));
    has_buffer_ = true;
    bytes_ = {static_cast<const unsigned char*>(view_.buf), static_cast<std::size_t>(view_.len)};
}

void raise_no_attribute(PyObject* value, const char* attribute) {
    raise_format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'",
                 Py_TYPE(value)->tp_name, attribute);
}

}  // namespace keltra::py
