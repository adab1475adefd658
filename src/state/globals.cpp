/*
 * Wraps C API lookups, calls and comparisons so that object results come back as owned references
 * and failures as C++ exceptions. Callers can therefore chain these functions without testing for
 * null or -1. All of them need the interpreter lock, and most can run arbitrary Python code.
 */
#include "state/globals.hpp"

namespace keltra {

py::Ref global(PyObject* module, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        throw py::PythonError{};
    }
    // The dict lends its reference; owning one keeps the value alive if the global is rebound
    // during the call.
    return py::Ref::borrow(value);
}

py::Ref get_attr(PyObject* object, PyObject* name) {
    return py::require(PyObject_GetAttr(object, name));
}

void set_attr(PyObject* object, PyObject* name, PyObject* value) {
    py::require_status(PyObject_SetAttr(object, name, value));
}

py::Ref call_method(PyObject* object, PyObject* name) {
    return py::require(PyObject_CallMethodNoArgs(object, name));
}

py::Ref call_method(PyObject* object, PyObject* name, PyObject* argument) {
    return py::require(PyObject_CallMethodOneArg(object, name, argument));
}

py::Ref call_method(PyObject* object, PyObject* name, PyObject* first, PyObject* second) {
    // The receiver counts as the first argument of a method vectorcall, hence 3 for two real
    // arguments.
    PyObject* arguments[] = {object, first, second};
    return py::require(PyObject_VectorcallMethod(name, arguments, 3, nullptr));
}

py::Ref call(PyObject* callable) {
    return py::require(PyObject_CallNoArgs(callable));
}

py::Ref call(PyObject* callable, PyObject* argument) {
    return py::require(PyObject_CallOneArg(callable, argument));
}

py::Ref get_item(PyObject* container, PyObject* key) {
    return py::require(PyObject_GetItem(container, key));
}

bool contains(PyObject* container, PyObject* item) {
    return py::require_status(PySequence_Contains(container, item)) == 1;
}

bool equals(PyObject* left, PyObject* right) {
    // Identity counts as equality here before __eq__ is tried, so a NaN object equals itself.
    return py::require_status(PyObject_RichCompareBool(left, right, Py_EQ)) == 1;
}

}  // namespace keltra
