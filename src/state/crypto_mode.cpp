/*
 * Compares a host value with a mode through a temporary Python int and Python's own equality.
 */
#include "state/crypto_mode.hpp"

#include "py/error.hpp"
#include "state/global.hpp"

namespace keltra {

bool mode_is(PyObject* value, CryptoMode mode) {
    py::Ref number = py::require(PyLong_FromLong(static_cast<long>(mode)));
    return py::equals(value, number.get());
}

}  // namespace keltra
