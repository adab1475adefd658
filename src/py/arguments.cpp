/*
 * Matches the arguments of a call to a table of parameter names. parse_arguments places
 * positionals by index, then keywords by name, then checks that the required ones arrived.
 * parse_tuple_arguments rearranges a tuple and dict into the vectorcall layout and passes them on,
 * so both kinds of call give the same errors.
 */
#include "py/arguments.hpp"

namespace keltra::py {

void parse_arguments(const char* function_name, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, const char* const* names, std::size_t count,
                     std::size_t required, PyObject** out) {
    const auto positional = static_cast<std::size_t>(nargs);
    // With one required parameter and two positionals this reads "takes exactly 1 positional
    // argument (2 given)".
    if (positional > count) {
        if (count == 0) {
            raise_format(PyExc_TypeError, "%s() takes no arguments (%zd given)", function_name,
                         nargs);
        }
        raise_format(PyExc_TypeError, "%s() takes %s %zu positional argument%s (%zd given)",
                     function_name, required == count ? "exactly" : "at most", count,
                     count == 1 ? "" : "s", nargs);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // nullptr marks a parameter as not given yet; the duplicate and missing checks below both
        // rely on it.
        out[i] = i < positional ? args[i] : nullptr;
    }
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        std::size_t index = 0;
        while (index < count && PyUnicode_CompareWithASCIIString(keyword, names[index]) != 0) {
            ++index;
        }
        if (index == count) {
            raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function_name, keyword);
        }
        // The slot is already filled when the same parameter also came by position, as in f(1,
        // app_config=2).
        if (out[index] != nullptr) {
            raise_format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         function_name, names[index]);
        }
        // Vectorcall puts keyword values right after the positionals, in kwnames order: with nargs
        // 1, the first keyword's value is args[1].
        out[index] = args[nargs + k];
    }
    // Omitted parameters past the required ones stay nullptr for the caller to handle. The
    // reported position counts from 1.
    for (std::size_t i = 0; i < required; ++i) {
        if (out[i] == nullptr) {
            raise_format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)",
                         function_name, names[i], i + 1);
        }
    }
}

}  // namespace keltra::py

namespace keltra::py {

void parse_tuple_arguments(const char* function_name, PyObject* args, PyObject* kwargs,
                           const char* const* names, std::size_t count, std::size_t required,
                           PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    if (keywords == 0) {
        parse_arguments(function_name, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, names, count,
                        required, out);
        return;
    }
    // Lay the call out as vectorcall does: positionals, then keyword values.
    std::vector<PyObject*> flat(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + nargs);
    Ref kwnames = require(PyTuple_New(keywords));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t k = 0; PyDict_Next(kwargs, &position, &key, &value); ++k) {
        // PyTuple_SET_ITEM steals a reference while PyDict_Next only lends one, hence the extra
        // reference. Key and value are added in the same step, which keeps names and values
        // aligned.
        PyTuple_SET_ITEM(kwnames.get(), k, Ref::borrow(key).release());
        flat.push_back(value);
    }
    // The pointers in out refer to objects held by args and kwargs, so they outlive flat and
    // kwnames.
    parse_arguments(function_name, flat.data(), nargs, kwnames.get(), names, count, required, out);
}

}  // namespace keltra::py
