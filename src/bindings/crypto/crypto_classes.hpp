// The crypto helpers as the module exposes them: the AESUtil and RSAUtil
// classes and key import for softPara.pubKey.
#pragma once

#include "py/ref.hpp"

// AESUtil's constructor defaults. The IV never travels, so it must equal the
// IV of the service the module talks to.
#define KELTRA_AES_DEFAULT_KEY "KeltraDefault15"
#define KELTRA_AES_DEFAULT_IV "KeltraIV-2026-01"

namespace keltra::bindings {

PyObject* make_aes_util_type(PyObject* module);
PyObject* make_rsa_util_type(PyObject* module);

// Parses `value` (PEM or DER text or bytes) into the module's key type;
// ValueError for anything that is not an RSA public key.
py::Ref import_public_key(PyObject* module, PyObject* value);

}  // namespace keltra::bindings
