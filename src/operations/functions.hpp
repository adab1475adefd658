// The service operations as module functions.
#pragma once

#include "py/methods.hpp"

namespace keltra::operations {

// In the order the module binds them.
py::FunctionTable functions();

}  // namespace keltra::operations
