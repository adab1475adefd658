// Attribute access, item access, comparisons and calls with the interpreter's
// own errors: each returns its result or throws PythonError.
#pragma once

#include "py/error.hpp"

namespace keltra::py {

Ref get_attr(PyObject* object, PyObject* name);
void set_attr(PyObject* object, PyObject* name, PyObject* value);
Ref call_method(PyObject* object, PyObject* name);
Ref call_method(PyObject* object, PyObject* name, PyObject* argument);
Ref call_method(PyObject* object, PyObject* name, PyObject* first, PyObject* second);
Ref call(PyObject* callable);
Ref call(PyObject* callable, PyObject* argument);
Ref call(PyObject* callable, PyObject* first, PyObject* second);
Ref get_item(PyObject* container, PyObject* key);
bool contains(PyObject* container, PyObject* item);
bool equals(PyObject* left, PyObject* right);

}  // namespace keltra::py
