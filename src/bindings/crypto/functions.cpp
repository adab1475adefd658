// The bindings' function table, in the module's order.
#include "bindings/crypto/functions.hpp"

namespace keltra::bindings {

// bindings/crypto/crypto_functions.cpp
extern PyMethodDef decrypt_with_public_key_def;
extern PyMethodDef md5_encrypt_def;

py::FunctionTable functions() {
    static PyMethodDef* const kFunctions[] = {&decrypt_with_public_key_def, &md5_encrypt_def};
    return kFunctions;
}

}  // namespace keltra::bindings
