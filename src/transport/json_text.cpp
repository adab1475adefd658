#include "transport/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "py/text.hpp"

namespace keltra::transport {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Printed as it is under ensure_ascii.
bool is_plain(Py_UCS4 c) {
    return c >= ' ' && c <= '~' && c != '\\' && c != '"';
}

void append_code_unit(std::string& out, Py_UCS4 unit) {
    const char escape[] = {'\\',
                           'u',
                           kHexDigits[(unit >> 12) & 0xF],
                           kHexDigits[(unit >> 8) & 0xF],
                           kHexDigits[(unit >> 4) & 0xF],
                           kHexDigits[unit & 0xF]};
    out.append(escape, sizeof escape);
}

// As json.encoder.encode_basestring_ascii escapes it: the short escapes, else
// \uXXXX in lower-case hex, a UTF-16 surrogate pair beyond the BMP.
void append_escape(std::string& out, Py_UCS4 c) {
    switch (c) {
        case '\\':
            out += "\\\\";
            return;
        case '"':
            out += "\\\"";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (c >= 0x10000) {
        append_code_unit(out, Py_UNICODE_HIGH_SURROGATE(c));
        append_code_unit(out, Py_UNICODE_LOW_SURROGATE(c));
    } else {
        append_code_unit(out, c);
    }
}

// Whether one of the eight bytes of `word` is printed escaped: below ' ',
// above '~', a quote or a backslash (the exact tests for a byte below, above
// or equal to a value, on all eight bytes at once).
bool word_has_escape(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    const auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below = (word - kOnes * ' ') & ~word & kHigh;
    const std::uint64_t above = ((word + kOnes * (127 - '~')) | word) & kHigh;
    return (below | above | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// The length of the leading run of `chars` printed as they are.
std::size_t plain_run(const unsigned char* chars, std::size_t size) {
    std::size_t i = 0;
    for (std::uint64_t word = 0; i + sizeof word <= size; i += sizeof word) {
        std::memcpy(&word, chars + i, sizeof word);
        if (word_has_escape(word)) {
            break;
        }
    }
    while (i < size && is_plain(chars[i])) {
        ++i;
    }
    return i;
}

void append_string(std::string& out, PyObject* text) {
    py::require_status(PyUnicode_READY(text));
    const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    out += '"';
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto* chars = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        while (i < size) {
            const std::size_t run = plain_run(chars + i, size - i);
            out.append(reinterpret_cast<const char*>(chars) + i, run);
            i += run;
            if (i < size) {
                append_escape(out, chars[i++]);
            }
        }
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (is_plain(c)) {
                out += static_cast<char>(c);
            } else {
                append_escape(out, c);
            }
        }
    }
    out += '"';
}

// int's repr, as the encoder writes an int.
void append_int(std::string& out, PyObject* value) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
        if (number == -1 && PyErr_Occurred()) {
            throw py::PythonError{};
        }
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        out.append(digits, end);
        return;
    }
    // Beyond 64 bits: int's own conversion, with its limit on digits.
    py::Ref text = py::require(PyLong_Type.tp_repr(value));
    out.append(py::utf8_of(text.get()));
}

}  // namespace

py::Ref flat_dict_json(PyObject* dict) {
    // A first pass decides, and sizes the text: quotes and separators, and
    // room for an int's digits.
    std::size_t size = 2;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return {};
        }
        size += static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) + 8;
        if (PyUnicode_CheckExact(value)) {
            size += static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) + 2;
        } else if (PyLong_CheckExact(value)) {
            size += 20;
        } else {
            return {};
        }
    }
    std::string out;
    out.reserve(size);
    out += '{';
    position = 0;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (out.size() > 1) {
            out += ", ";
        }
        append_string(out, key);
        out += ": ";
        if (PyUnicode_CheckExact(value)) {
            append_string(out, value);
        } else {
            append_int(out, value);
        }
    }
    out += '}';
    return py::new_ascii_text(out.size(), [&](char* text) { out.copy(text, out.size()); });
}

}  // namespace keltra::transport
