/*
 * Moves errors between Python's error indicator and C++ exceptions. raise and raise_format set the
 * indicator, then throw PythonError; in py::guarded, set_error_from_current_exception turns what
 * was caught back into a set indicator, and add_traceback_frame follows.
 */
#include "py/error.hpp"

#include <cstdarg>

namespace keltra::py {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    throw PythonError{};
}

namespace {

PyObject* python_class_of(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::Value:
            return PyExc_ValueError;
        case ErrorKind::Type:
            return PyExc_TypeError;
        case ErrorKind::Attribute:
            return PyExc_AttributeError;
        case ErrorKind::Memory:
            return PyExc_MemoryError;
    }
    return PyExc_SystemError;
}

}  // namespace

void set_error_from_current_exception() noexcept {
    try {
        // Rethrows to sort the exception by type, so this must run inside a catch block; with no
        // active exception it would terminate the process.
        throw;
    } catch (const PythonError&) {
        // PythonError carries no data, so an exception already set is kept as it is.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const Error& error) {
        PyErr_SetString(python_class_of(error.kind()), error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    }
}

void add_traceback_frame(const char* qualified_name) noexcept {
    if (PyErr_Occurred()) {
        _PyTraceback_Add(qualified_name, "Keltra", 1);
    }
}

}  // namespace keltra::py
