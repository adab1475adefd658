// What every operation shares: its request dict, one call of the global
// transport, and the result pair taken apart.
#pragma once

#include <initializer_list>
#include <utility>

#include "py/ref.hpp"
#include "state/state.hpp"

namespace keltra::operations {

struct TransportResult {
    py::Ref flag;
    py::Ref value;
    bool succeeded;  // the flag's truth
};

// A new dict holding the (name, value) members in order.
py::Ref request_dict(std::initializer_list<std::pair<PyObject*, PyObject*>> members);

// Calls the module global __kt_post once with `request` and unpacks its pair
// as `flag, value = ...` would.
TransportResult call_transport(PyObject* module, PyObject* request);

// call_transport() with the request {"Api": api}, for the operations that send nothing else.
TransportResult call_transport_with_api(PyObject* module, PyObject* api);

// value["Msg"]; a text in place of a reply dict (the exchange failed before
// any reply existed) is passed on as it is.
py::Ref message_of(const Names& names, PyObject* value);

py::Ref pair(PyObject* first, PyObject* second);

// (flag, on_success) when the call succeeded, else (flag, the reply's Msg).
// on_success is read only on success and may be null otherwise.
py::Ref pair_or_message(const Names& names, const TransportResult& result, PyObject* on_success);

// Entries of PyMethodDef tables for the operations.
#define KELTRA_OPERATION_FLAGS (METH_FASTCALL | METH_KEYWORDS)

}  // namespace keltra::operations
