// Module globals, looked up by name when a call runs, so that a host that
// rebinds one changes what the next call uses.
#pragma once

#include "py/calls.hpp"

namespace keltra {

// The global `name` of `module`, or NameError as Python code would raise it.
py::Ref global(PyObject* module, PyObject* name);

}  // namespace keltra
