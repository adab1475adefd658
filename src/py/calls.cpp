/*
 * Wraps the interpreter's object protocol so that a NULL or -1 result becomes a PythonError, with
 * the Python exception left set for the entry point. Results come back as a Ref that owns its
 * reference.
 */
#include "py/calls.hpp"

namespace keltra::py {

Ref get_attr(PyObject* object, PyObject* name) {
    return require(PyObject_GetAttr(object, name));
}

void set_attr(PyObject* object, PyObject* name, PyObject* value) {
    require_status(PyObject_SetAttr(object, name, value));
}

Ref call_method(PyObject* object, PyObject* name) {
    return require(PyObject_CallMethodNoArgs(object, name));
}

Ref call_method(PyObject* object, PyObject* name, PyObject* argument) {
    return require(PyObject_CallMethodOneArg(object, name, argument));
}

Ref call_method(PyObject* object, PyObject* name, PyObject* first, PyObject* second) {
    // The receiver is the first element, so the count passed below is 3 for two arguments.
    PyObject* arguments[] = {object, first, second};
    return require(PyObject_VectorcallMethod(name, arguments, 3, nullptr));
}

Ref call(PyObject* callable) {
    return require(PyObject_CallNoArgs(callable));
}

Ref call(PyObject* callable, PyObject* argument) {
    return require(PyObject_CallOneArg(callable, argument));
}

Ref call(PyObject* callable, PyObject* first, PyObject* second) {
    PyObject* arguments[] = {first, second};
    return require(PyObject_Vectorcall(callable, arguments, 2, nullptr));
}

Ref get_item(PyObject* container, PyObject* key) {
    return require(PyObject_GetItem(container, key));
}

bool contains(PyObject* container, PyObject* item) {
    return require_status(PySequence_Contains(container, item)) == 1;
}

bool equals(PyObject* left, PyObject* right) {
    // An object counts as equal to itself without its __eq__ being called, so a NaN equals the
    // same NaN object here.
    return require_status(PyObject_RichCompareBool(left, right, Py_EQ)) == 1;
}

}  // namespace keltra::py
