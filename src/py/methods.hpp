// Casting helpers for method tables.
//
// Methods of the module's classes take the module from their instance's type
// (module_of_type), not through METH_METHOD: CPython 3.11 binds METH_METHOD
// methods as `builtin_method` objects, whose type dict holds __doc__ = None,
// which hides the documentation text of every bound method.
#pragma once

#include <span>

#include "py/python.hpp"

namespace keltra::py {

// A layer's module functions, in the order start-up binds them.
using FunctionTable = std::span<PyMethodDef* const>;

}  // namespace keltra::py

// Any entry-point signature to the PyCFunction that PyMethodDef stores.
#define KELTRA_METHOD(function) \
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))
