// The crypto helpers as the transport calls them: through the module globals
// aes_util, rsa_util, md5_encrypt and decrypt_with_public_key, which a host
// may rebind, or whose class or instance may get a method of its own.
//
// Each function takes the global as the caller looked it up. While it still
// resolves to the module's own C function (the start-up object, or an exact
// AESUtil/RSAUtil whose class method is unchanged and not shadowed by an
// instance attribute), that function is called directly: the interpreter's
// lookup and dispatch are skipped, its recursion check is kept, so result,
// error and traceback are the same. Anything else is called as Python would.
#pragma once

#include "py/ref.hpp"
#include "state/state.hpp"

namespace keltra::transport {

// aes.aes_cbc_encrypt(key, text)
py::Ref call_aes_cbc_encrypt(const ModuleState& state, PyObject* aes, PyObject* key,
                             PyObject* text);

// aes.aes_cbc_decrypt(key, sealed)
py::Ref call_aes_cbc_decrypt(const ModuleState& state, PyObject* aes, PyObject* key,
                             PyObject* sealed);

// rsa.encrypt(key)
py::Ref call_rsa_encrypt(const ModuleState& state, PyObject* rsa, PyObject* key);

// md5(text)
py::Ref call_md5_encrypt(const ModuleState& state, PyObject* md5, PyObject* text);

// open(wrapped, pem)
py::Ref call_decrypt_with_public_key(const ModuleState& state, PyObject* open, PyObject* wrapped,
                                     PyObject* pem);

}  // namespace keltra::transport
