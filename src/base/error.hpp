// The one exception type of the pure C++ core. It names the Python exception
// class the glue raises for it, without the core knowing anything of Python.
#pragma once

#include <stdexcept>
#include <string>

namespace keltra {

enum class ErrorKind { Value, Type, Attribute, Memory };

class Error : public std::runtime_error {
  public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

  private:
    ErrorKind kind_;
};

[[noreturn]] inline void throw_value_error(const std::string& message) {
    throw Error(ErrorKind::Value, message);
}

}  // namespace keltra
