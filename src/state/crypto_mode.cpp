#include "state/crypto_mode.hpp"

#include "py/error.hpp"
#include "state/globals.hpp"

namespace keltra {

bool mode_is(PyObject* value, CryptoMode mode) {
    py::Ref number = py::require(PyLong_FromLong(static_cast<long>(mode)));
    return equals(value, number.get());
}

}  // namespace keltra
