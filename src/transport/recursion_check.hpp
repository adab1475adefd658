// The interpreter's recursion check, for the places where the module does
// natively what a call into the interpreter would have checked.
#pragma once

#include "py/error.hpp"

namespace keltra::transport {

// Enters one level (RecursionError "maximum recursion depth exceeded<where>"
// at the limit) and leaves it again at the end of the scope.
class RecursionCheck {
  public:
    explicit RecursionCheck(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) {
            throw py::PythonError{};
        }
    }
    ~RecursionCheck() { Py_LeaveRecursiveCall(); }
    RecursionCheck(const RecursionCheck&) = delete;
    RecursionCheck& operator=(const RecursionCheck&) = delete;
};

// What calling a built-in function or type checks first.
inline constexpr char kCallingObject[] = " while calling a Python object";

}  // namespace keltra::transport
