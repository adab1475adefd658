/*
 * Looks a name up in a module's own dict, with no fallback to builtins, and returns an owned
 * reference.
 */
#include "state/global.hpp"

namespace keltra {

py::Ref global(PyObject* module, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        throw py::PythonError{};
    }
    return py::Ref::borrow(value);
}

}  // namespace keltra
