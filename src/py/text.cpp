/*
 * Gives C++ byte views over Python str and buffer objects, and raises Python errors for values it
 * refuses. Both constructors choose by type: a str is viewed in place through hold_text, anything
 * else goes through hold_buffer, whose Py_buffer the base destructor releases. No reference to a
 * viewed str is taken, so the caller must keep it alive as long as the view.
 */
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

void HeldBytes::hold_buffer(PyObject* object) {
    require_status(PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE));
    has_buffer_ = true;
    bytes_ = {static_cast<const unsigned char*>(view_.buf), static_cast<std::size_t>(view_.len)};
}

TextOrBuffer::TextOrBuffer(PyObject* object) {
    if (PyUnicode_Check(object)) {
        hold_text(utf8_of(object));
        return;
    }
    hold_buffer(object);
}

AsciiOrBytes::AsciiOrBytes(PyObject* object) {
    if (PyUnicode_Check(object)) {
        if (!PyUnicode_IS_ASCII(object)) {
            raise(PyExc_ValueError, "string argument should contain only ASCII characters");
        }
        // ASCII storage uses one byte per character, so the character count is the byte count:
        // "QUI=" gives 4.
        hold_text({static_cast<const char*>(PyUnicode_DATA(object)),
                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))});
        return;
    }
    if (!PyObject_CheckBuffer(object)) {
        raise_format(PyExc_TypeError,
                     "argument should be a bytes-like object or ASCII string, not '%.100s'",
                     Py_TYPE(object)->tp_name);
    }
    hold_buffer(object);
}

void raise_no_attribute(PyObject* value, const char* attribute) {
    raise_format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'",
                 Py_TYPE(value)->tp_name, attribute);
}

}  // namespace keltra::py
