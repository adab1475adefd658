// How errors cross the boundary between C++ and Python. Inside the module a
// set Python error travels as PythonError; a core keltra::Error carries the
// class to raise. Every entry point the interpreter calls turns either back
// into NULL (or -1) with a traceback frame of its own. There is no catch-all:
// the forced unwind by which glibc ends a thread (pthread_exit) must pass.
#pragma once

#include <exception>
#include <new>

#include "base/error.hpp"
#include "py/ref.hpp"

namespace keltra::py {

// A Python exception is set in the current thread.
struct PythonError {};

// A new reference or PythonError.
inline Ref require(PyObject* object) {
    if (object == nullptr) {
        throw PythonError{};
    }
    return Ref::steal(object);
}

// A C API status: -1 means an error is set.
inline int require_status(int status) {
    if (status < 0) {
        throw PythonError{};
    }
    return status;
}

// The exception set in this thread, taken out of it (normalized) and owned;
// restore() sets it again.
struct FetchedError {
    Ref type;
    Ref value;
    Ref traceback;

    static FetchedError fetch() noexcept {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        return {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
    }
    void restore() noexcept { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Sets the Python exception for the PythonError or std::exception that the
// current catch block caught.
void set_error_from_current_exception() noexcept;

// Adds the frame "<qualified name>" in file "Keltra" to the exception being raised.
void add_traceback_frame(const char* qualified_name) noexcept;

// Runs `body`, which returns a Ref; on any failure sets the Python error, adds
// the frame and returns NULL.
template <typename Body>
PyObject* guarded(const char* qualified_name, Body&& body) {
    try {
        return body().release();
    } catch (const PythonError&) {
        set_error_from_current_exception();
    } catch (const std::exception&) {
        set_error_from_current_exception();
    }
    add_traceback_frame(qualified_name);
    return nullptr;
}

// The same for slots that return 0 or -1.
template <typename Body>
int guarded_status(const char* qualified_name, Body&& body) {
    try {
        body();
        return 0;
    } catch (const PythonError&) {
        set_error_from_current_exception();
    } catch (const std::exception&) {
        set_error_from_current_exception();
    }
    add_traceback_frame(qualified_name);
    return -1;
}

}  // namespace keltra::py
