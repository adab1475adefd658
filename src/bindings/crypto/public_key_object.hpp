// The module's own RSA public-key type, the object softPara.pubKey holds. It
// is not bound as a module global: instances come only from key import.
#pragma once

#include "crypto/rsa_public_key.hpp"
#include "py/ref.hpp"

namespace keltra::bindings {

PyObject* make_public_key_type(PyObject* module);

py::Ref new_public_key(PyObject* key_type, crypto::RsaPublicKey key);

// The key held by `object`, or nullptr when it is not one of ours.
const crypto::RsaPublicKey* public_key_of(PyObject* object, PyObject* key_type) noexcept;

}  // namespace keltra::bindings
