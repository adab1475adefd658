// The transport as a module function, __kt_post: the operations reach it only
// through the module global of that name, which the host may rebind.
#pragma once

#include "py/methods.hpp"

namespace keltra::transport {

// In the order the module binds them.
py::FunctionTable functions();

}  // namespace keltra::transport
