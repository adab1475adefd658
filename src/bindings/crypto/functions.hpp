// The crypto helpers' module functions, md5_encrypt and decrypt_with_public_key.
#pragma once

#include "py/methods.hpp"

namespace keltra::bindings {

// In the order the module binds them.
py::FunctionTable functions();

}  // namespace keltra::bindings
