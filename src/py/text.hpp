// Views of Python text and binary values for the C++ core, with the
// interpreter's own errors for values of the wrong kind.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.hpp"
#include "py/error.hpp"

namespace keltra::py {

// The UTF-8 form of a str (strict: a lone surrogate raises UnicodeEncodeError).
// Borrowed from the object; valid while it lives.
std::string_view utf8_of(PyObject* text);

// Bytes read from a str in place, or from a bytes-like value's buffer, which
// is held until the view goes.
class HeldBytes {
  public:
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes() {
        if (has_buffer_) {
            PyBuffer_Release(&view_);
        }
    }
    ByteView bytes() const noexcept { return bytes_; }

  protected:
    HeldBytes() = default;
    void hold_text(std::string_view text) noexcept {
        bytes_ = {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
    }
    void hold_buffer(PyObject* object);

  private:
    Py_buffer view_{};
    bool has_buffer_ = false;
    ByteView bytes_;
};

// The bytes of a str (its UTF-8 form) or of a bytes-like value. accepts()
// says whether a value is either.
class TextOrBuffer : public HeldBytes {
  public:
    static bool accepts(PyObject* object) {
        return PyUnicode_Check(object) || PyObject_CheckBuffer(object);
    }
    explicit TextOrBuffer(PyObject* object);
};

// Base64 input: bytes-like, or a str of ASCII characters only (ValueError
// otherwise); any other type is a TypeError, as the host's base64 module says.
class AsciiOrBytes : public HeldBytes {
  public:
    explicit AsciiOrBytes(PyObject* object);
};

// A new str of `size` ASCII characters filled in place by `fill(char*)`.
template <typename Fill>
Ref new_ascii_text(std::size_t size, Fill&& fill) {
    Ref text = require(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    fill(static_cast<char*>(PyUnicode_DATA(text.get())));
    return text;
}

// The error Python code raises for `value.attribute` on a value without it.
[[noreturn]] void raise_no_attribute(PyObject* value, const char* attribute);

}  // namespace keltra::py
