/*
 * Pairs a value with a flag, and works out that flag by comparing nonces; a dict without "Status",
 * on either side, raises KeyError instead of giving false.
 */
#include "transport/reply_result.hpp"

#include "state/global.hpp"

namespace keltra::transport {

py::Ref result_pair(bool flag, PyObject* value) {
    return py::require(PyTuple_Pack(2, flag ? Py_True : Py_False, value));
}

bool echoes_nonce(const Names& names, PyObject* reply_object, PyObject* request) {
    py::Ref echoed = py::get_item(reply_object, names.Status);
    py::Ref nonce = py::get_item(request, names.Status);
    return py::equals(echoed.get(), nonce.get());
}

}  // namespace keltra::transport
