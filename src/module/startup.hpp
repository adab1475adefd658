// The start-up sequence: the module's execution step.
#pragma once

#include "py/python.hpp"

namespace keltra {

int exec_module(PyObject* module);

}  // namespace keltra
