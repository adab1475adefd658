// Argument parsing for vectorcall entry points: every parameter can be given
// by position or by keyword; a wrong argument list raises the interpreter's
// usual TypeError before the body runs.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "py/error.hpp"

namespace keltra::py {

// Matches positional and keyword arguments to `names` (the first `required`
// of them have no default). Fills `out` with borrowed references, nullptr for
// an omitted optional parameter; throws PythonError on a wrong argument list.
void parse_arguments(const char* function_name, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, const char* const* names, std::size_t count,
                     std::size_t required, PyObject** out);

template <std::size_t N>
std::array<PyObject*, N> parse_arguments(const char* function_name, PyObject* const* args,
                                         std::size_t nargsf, PyObject* kwnames,
                                         const std::array<const char*, N>& names,
                                         std::size_t required = N) {
    std::array<PyObject*, N> out{};
    parse_arguments(function_name, args, PyVectorcall_NARGS(nargsf), kwnames, names.data(), N,
                    required, out.data());
    return out;
}

// A function that takes no arguments.
inline void parse_no_arguments(const char* function_name, std::size_t nargsf, PyObject* kwnames) {
    parse_arguments(function_name, nullptr, PyVectorcall_NARGS(nargsf), kwnames, nullptr, 0, 0,
                    nullptr);
}

}  // namespace keltra::py

namespace keltra::py {

// The same for slots called with an argument tuple and a keyword dict.
void parse_tuple_arguments(const char* function_name, PyObject* args, PyObject* kwargs,
                           const char* const* names, std::size_t count, std::size_t required,
                           PyObject** out);

}  // namespace keltra::py
