// The crypto mode of g_softPara.cryptoType: how a request is sealed and its
// reply opened. The host sets it as a plain number.
#pragma once

#include "py/python.hpp"

namespace keltra {

enum class CryptoMode : long {
    Plain = 1,    // the request object as JSON, replies judged by their echo
    Signed = 2,   // AES under a shared key, signed with md5(sealed + key)
    Wrapped = 3,  // AES under a fresh key per request, RSA-wrapped to the service
};

// value == mode as Python compares them: True and 1.0 are Plain, "1" is no mode.
// Raises what the comparison raises.
bool mode_is(PyObject* value, CryptoMode mode);

}  // namespace keltra
