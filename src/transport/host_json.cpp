/*
 * json_dumps and json_loads differ only in the method name they give call_json, which holds the
 * object it looked up in a Ref until the method has returned.
 */
#include "transport/host_json.hpp"

#include "py/calls.hpp"
#include "state/global.hpp"
#include "state/state.hpp"

namespace keltra::transport {

namespace {

py::Ref call_json(PyObject* module, PyObject* name, PyObject* argument) {
    py::Ref json = global(module, state_of(module).names.json);
    return py::call_method(json.get(), name, argument);
}

}  // namespace

py::Ref json_dumps(PyObject* module, PyObject* value) {
    return call_json(module, state_of(module).names.dumps, value);
}

py::Ref json_loads(PyObject* module, PyObject* text) {
    return call_json(module, state_of(module).names.loads, text);
}

}  // namespace keltra::transport
