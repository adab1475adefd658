// Argument parsing for vectorcall entry points: every parameter can be given
// by position or by keyword; a wrong argument list raises the interpreter's
// usual TypeError before the body runs.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "py/error.hpp"
#include "py/function_signature.hpp"

namespace keltra::py {

// Matches positional and keyword arguments to `names` (the first `required`
// of them have no default). Fills `out` with borrowed references, nullptr for
// an omitted optional parameter; throws PythonError on a wrong argument list.
void parse_arguments(const char* function_name, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, const char* const* names, std::size_t count,
                     std::size_t required, PyObject** out);

// The same for slots called with an argument tuple and a keyword dict.
void parse_tuple_arguments(const char* function_name, PyObject* args, PyObject* kwargs,
                           const char* const* names, std::size_t count, std::size_t required,
                           PyObject** out);

template <std::size_t N>
constexpr std::array<const char*, N> parameter_names(const FunctionSignature<N>& function) {
    std::array<const char*, N> names{};
    for (std::size_t i = 0; i < N; ++i) {
        names[i] = function.parameters[i].name;
    }
    return names;
}

// The arguments of a call of `function`, matched to its parameters.
template <std::size_t N>
std::array<PyObject*, N> parse_arguments(const FunctionSignature<N>& function,
                                         PyObject* const* args, Py_ssize_t nargsf,
                                         PyObject* kwnames) {
    const std::array<const char*, N> names = parameter_names(function);
    std::array<PyObject*, N> out{};
    parse_arguments(function.name, args, PyVectorcall_NARGS(static_cast<std::size_t>(nargsf)),
                    kwnames, names.data(), N, required_count(function), out.data());
    return out;
}

// The same for a constructor, called with an argument tuple and a keyword dict.
template <std::size_t N>
std::array<PyObject*, N> parse_tuple_arguments(const FunctionSignature<N>& function, PyObject* args,
                                               PyObject* kwargs) {
    const std::array<const char*, N> names = parameter_names(function);
    std::array<PyObject*, N> out{};
    parse_tuple_arguments(display_name(function), args, kwargs, names.data(), N,
                          required_count(function), out.data());
    return out;
}

}  // namespace keltra::py
