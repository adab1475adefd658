#include "transport/host_json.hpp"

#include "state/global.hpp"
#include "state/state.hpp"
#include "transport/json_text.hpp"
#include "transport/recursion_check.hpp"

namespace keltra::transport {

namespace {

// object.name. For a plain module that is the entry in its dict when the
// module type has no attribute of that name, so it is read from there.
py::Ref attribute(PyObject* object, PyObject* name) {
    if (PyModule_CheckExact(object) && _PyType_Lookup(&PyModule_Type, name) == nullptr) {
        if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(object), name)) {
            return py::Ref::borrow(value);
        }
        if (PyErr_Occurred()) {
            throw py::PythonError{};
        }
    }
    return py::get_attr(object, name);
}

// The json module of start-up with its own `name` function, or nullptr.
PyObject* unchanged_json(PyObject* module, PyObject* name, PyObject* original) {
    const ModuleState& state = state_of(module);
    py::Ref json = global(module, state.names.json);
    if (json.get() != state.json_module) {
        return nullptr;
    }
    py::Ref function = attribute(json.get(), name);
    return function.get() == original ? json.get() : nullptr;
}

py::Ref call_host_function(PyObject* module, PyObject* name, PyObject* argument) {
    py::Ref json = global(module, state_of(module).names.json);
    return py::call_method(json.get(), name, argument);
}

// What JSONEncoder.encode does for a dict with the default settings: one
// c_make_encoder pass with markers for the circular check, ensure_ascii,
// ", " and ": ", no sorting, no skipping, NaN allowed. While json.encoder's
// functions are the ones imported, a flat dict's text is written directly,
// under the recursion checks that calling the encoder and entering the dict
// would make.
py::Ref encode_with_accelerator(const ModuleState& state, PyObject* json, PyObject* value) {
    const Names& names = state.names;
    py::Ref encoder_module = attribute(json, names.encoder);
    py::Ref make_encoder = attribute(encoder_module.get(), names.c_make_encoder);
    if (make_encoder.get() == Py_None) {
        return {};
    }
    py::Ref string_encoder = attribute(encoder_module.get(), names.encode_basestring_ascii);
    if (make_encoder.get() == state.json_make_encoder &&
        string_encoder.get() == state.json_string_encoder) {
        const RecursionCheck calling(kCallingObject);
        const RecursionCheck encoding(" while encoding a JSON object");
        if (py::Ref text = flat_dict_json(value)) {
            return text;
        }
    }
    py::Ref default_encoder = attribute(json, names.default_encoder);
    py::Ref default_function = py::get_attr(default_encoder.get(), names.default_method);
    py::Ref markers = py::require(PyDict_New());
    py::Ref encoder = py::require(PyObject_CallFunctionObjArgs(
        make_encoder.get(), markers.get(), default_function.get(), string_encoder.get(), Py_None,
        names.key_separator, names.item_separator, Py_False, Py_False, Py_True, nullptr));
    py::Ref zero = py::require(PyLong_FromLong(0));
    py::Ref chunks =
        py::require(PyObject_CallFunctionObjArgs(encoder.get(), value, zero.get(), nullptr));
    return py::require(PyUnicode_Join(names.empty, chunks.get()));
}

// json.detect_encoding would answer "utf-8" (no BOM, no NUL in the places it looks).
bool plain_utf8(const unsigned char* bytes, Py_ssize_t size) {
    if (size >= 2 &&
        ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE))) {
        return false;
    }
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        return false;
    }
    if (size >= 4 || size == 2) {
        return bytes[0] != 0 && bytes[1] != 0;
    }
    return true;
}

// json.loads refuses such a text with its own message.
bool starts_with_bom(PyObject* text) {
    return PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF;
}

bool is_json_white_space(Py_UCS4 c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

Py_ssize_t skip_white_space(PyObject* text, Py_ssize_t index) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    while (index < size && is_json_white_space(PyUnicode_READ(kind, data, index))) {
        ++index;
    }
    return index;
}

[[noreturn]] void raise_decode_error(const Names& names, PyObject* json, const char* message,
                                     PyObject* text, Py_ssize_t position) {
    py::Ref error_class = attribute(json, names.JSONDecodeError);
    py::Ref error =
        py::require(PyObject_CallFunction(error_class.get(), "sOn", message, text, position));
    PyErr_SetObject(error_class.get(), error.get());
    throw py::PythonError{};
}

// Where the scanner found no value: its StopIteration's value, which
// JSONDecoder.raw_decode puts in the error (deep inside the text, it may be).
Py_ssize_t stopped_at() {
    const py::FetchedError stop = py::FetchedError::fetch();
    py::Ref index = py::require(PyObject_GetAttrString(stop.value.get(), "value"));
    const Py_ssize_t position = PyLong_AsSsize_t(index.get());
    if (position == -1 && PyErr_Occurred()) {
        throw py::PythonError{};
    }
    return position;
}

// What JSONDecoder.decode does: skip white space, scan one value, refuse
// anything but white space after it.
py::Ref decode_with_scanner(const Names& names, PyObject* json, PyObject* text) {
    py::Ref decoder = attribute(json, names.default_decoder);
    py::Ref scan_once = py::get_attr(decoder.get(), names.scan_once);
    const Py_ssize_t start = skip_white_space(text, 0);
    py::Ref index = py::require(PyLong_FromSsize_t(start));
    PyObject* scanned = PyObject_CallFunctionObjArgs(scan_once.get(), text, index.get(), nullptr);
    if (scanned == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
            throw py::PythonError{};
        }
        raise_decode_error(names, json, "Expecting value", text, stopped_at());
    }
    py::Ref result = py::Ref::steal(scanned);
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
        py::raise(PyExc_TypeError, "json scanner returned an unexpected value");
    }
    const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(result.get(), 1));
    if (end == -1 && PyErr_Occurred()) {
        throw py::PythonError{};
    }
    const Py_ssize_t after = skip_white_space(text, end);
    if (after != PyUnicode_GET_LENGTH(text)) {
        raise_decode_error(names, json, "Extra data", text, after);
    }
    return py::Ref::borrow(PyTuple_GET_ITEM(result.get(), 0));
}

}  // namespace

py::Ref json_dumps(PyObject* module, PyObject* value) {
    const ModuleState& state = state_of(module);
    if (PyDict_CheckExact(value)) {
        if (PyObject* json = unchanged_json(module, state.names.dumps, state.json_dumps)) {
            if (py::Ref text = encode_with_accelerator(state, json, value)) {
                return text;
            }
        }
    }
    return call_host_function(module, state.names.dumps, value);
}

py::Ref json_loads(PyObject* module, PyObject* text) {
    const ModuleState& state = state_of(module);
    if (PyBytes_CheckExact(text)) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(text));
        const Py_ssize_t size = PyBytes_GET_SIZE(text);
        if (plain_utf8(bytes, size)) {
            if (PyObject* json = unchanged_json(module, state.names.loads, state.json_loads)) {
                py::Ref decoded = py::require(PyUnicode_DecodeUTF8(
                    reinterpret_cast<const char*>(bytes), size, "surrogatepass"));
                return decode_with_scanner(state.names, json, decoded.get());
            }
        }
    } else if (PyUnicode_CheckExact(text) && !starts_with_bom(text)) {
        if (PyObject* json = unchanged_json(module, state.names.loads, state.json_loads)) {
            return decode_with_scanner(state.names, json, text);
        }
    }
    return call_host_function(module, state.names.loads, text);
}

}  // namespace keltra::transport
