// The transport as a module function, __kt_post: the operations reach it only
// through the module global of that name, which the host may rebind.
#pragma once

#include "py/python.hpp"

namespace keltra::transport {

extern PyMethodDef kt_post_def;

}  // namespace keltra::transport
