/*
 * Turns a request into one call of the transport function and takes its answer apart.
 * call_transport_with_api builds the dict through request_dict and hands it to call_transport,
 * which looks the function up, calls it and splits the answer with unpack_two. pair_or_message
 * then builds the tuple for the Python caller from that TransportResult. Failures leave as
 * PythonError, so callers run inside py::guarded.
 */
#include "operations/transport_call.hpp"

#include "state/global.hpp"

namespace keltra::operations {

py::Ref request_dict(std::initializer_list<std::pair<PyObject*, PyObject*>> members) {
    py::Ref request = py::require(PyDict_New());
    for (const auto& [name, value] : members) {
        // The dict takes its own references, and a repeated name would keep only the last value.
        py::require_status(PyDict_SetItem(request.get(), name, value));
    }
    return request;
}

namespace {

// Unpacks exactly two items from any iterable, with the interpreter's messages.
std::pair<py::Ref, py::Ref> unpack_two(PyObject* result) {
    // Shortcut for the usual answer. A tuple of any other size goes on to the iterator below,
    // which words the count error.
    if (PyTuple_CheckExact(result) && PyTuple_GET_SIZE(result) == 2) {
        return {py::Ref::borrow(PyTuple_GET_ITEM(result, 0)),
                py::Ref::borrow(PyTuple_GET_ITEM(result, 1))};
    }
    PyObject* raw_iterator = PyObject_GetIter(result);
    if (raw_iterator == nullptr) {
        // Only a TypeError is reworded; any other exception from __iter__ passes through
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            py::raise_format(PyExc_TypeError, "cannot unpack non-iterable %.100s object",
                             Py_TYPE(result)->tp_name);
        }
        throw py::PythonError{};
    }
    py::Ref iterator = py::Ref::steal(raw_iterator);
    py::Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = py::Ref::steal(PyIter_Next(iterator.get()));
        if (!items[i]) {
            // PyIter_Next returns NULL both at the end and on an error, so the error indicator
            // decides. A one-item iterable ends at i = 1 and reports "got 1".
            if (PyErr_Occurred()) {
                throw py::PythonError{};
            }
            py::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
        }
    }
    py::Ref extra = py::Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        py::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) {
        throw py::PythonError{};
    }
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace

TransportResult call_transport(PyObject* module, PyObject* request) {
    py::Ref transport = global(module, state_of(module).names.kt_post);
    py::Ref result = py::call(transport.get(), request);
    auto [flag, value] = unpack_two(result.get());
    // The flag may be any object, and its truth test can raise. It is tested before the moves
    // below empty the local references.
    const bool succeeded = py::require_status(PyObject_IsTrue(flag.get())) == 1;
    return {std::move(flag), std::move(value), succeeded};
}

TransportResult call_transport_with_api(PyObject* module, PyObject* api) {
    py::Ref request = request_dict({{state_of(module).names.Api, api}});
    return call_transport(module, request.get());
}

py::Ref message_of(const Names& names, PyObject* value) {
    if (PyUnicode_Check(value)) {
        return py::Ref::borrow(value);
    }
    return py::get_item(value, names.Msg);
}

py::Ref pair(PyObject* first, PyObject* second) {
    return py::require(PyTuple_Pack(2, first, second));
}

py::Ref pair_or_message(const Names& names, const TransportResult& result, PyObject* on_success) {
    if (result.succeeded) {
        return pair(result.flag.get(), on_success);
    }
    // Msg is looked up only on failure, so a successful reply needs no such member.
    return pair(result.flag.get(), message_of(names, result.value.get()).get());
}

}  // namespace keltra::operations
