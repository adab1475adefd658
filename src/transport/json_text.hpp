// JSON text written by the module for the usual request bodies and
// envelopes: a dict whose keys are str and whose values are str or int, in
// exactly the form json.dumps gives it with its defaults (", " and ": ",
// ensure_ascii escapes, int's repr).
#pragma once

#include "py/ref.hpp"

namespace keltra::transport {

// The text of the exact dict `dict`, or an empty Ref when it holds a key
// other than a str or a value other than a str or an int (bool is not one).
py::Ref flat_dict_json(PyObject* dict);

}  // namespace keltra::transport
