// JSON text through the host's json module, the module global `json` looked
// up at each call: json.dumps in its default form for bodies, json.loads for
// replies, so the text and the errors are the host's own.
#pragma once

#include "py/ref.hpp"

namespace keltra::transport {

// json.dumps(value)
py::Ref json_dumps(PyObject* module, PyObject* value);

// json.loads(text), `text` str or bytes
py::Ref json_loads(PyObject* module, PyObject* text);

}  // namespace keltra::transport
