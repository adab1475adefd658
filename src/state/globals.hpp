// Module globals, looked up by name when a call runs, so that a host that
// rebinds one changes what the next call uses.
#pragma once

#include "py/error.hpp"

namespace keltra {

// The global `name` of `module`, or NameError as Python code would raise it.
py::Ref global(PyObject* module, PyObject* name);

// Attribute access and calls with the interpreter's own errors.
py::Ref get_attr(PyObject* object, PyObject* name);
void set_attr(PyObject* object, PyObject* name, PyObject* value);
py::Ref call_method(PyObject* object, PyObject* name);
py::Ref call_method(PyObject* object, PyObject* name, PyObject* argument);
py::Ref call_method(PyObject* object, PyObject* name, PyObject* first, PyObject* second);
py::Ref call(PyObject* callable);
py::Ref call(PyObject* callable, PyObject* argument);
py::Ref get_item(PyObject* container, PyObject* key);
bool contains(PyObject* container, PyObject* item);
bool equals(PyObject* left, PyObject* right);

}  // namespace keltra
