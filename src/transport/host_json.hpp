// JSON text through the host's json module: json.dumps in its default form,
// json.loads for replies, so the text and the errors are the host's own.
//
// json.dumps and json.loads spend most of their time in Python-level wrapper
// frames around their C accelerators. While the module global `json` is still
// the json module imported at start-up and its dumps/loads are still its own,
// the accelerators are called here directly with exactly the arguments the
// wrappers would pass; a host that rebinds either gets its own functions.
#pragma once

#include "py/ref.hpp"

namespace keltra::transport {

// json.dumps(value)
py::Ref json_dumps(PyObject* module, PyObject* value);

// json.loads(text), `text` str or bytes
py::Ref json_loads(PyObject* module, PyObject* text);

}  // namespace keltra::transport
