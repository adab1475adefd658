// One environment variable of this process, as the interpreter sees it.
#pragma once

#include <optional>
#include <string>

namespace keltra::http {

// The variable's value in UTF-8 (what libcurl takes for file names), or
// nullopt when it is unset or empty.
//
// On Windows the C runtime this module links keeps its own copy of the
// environment, taken when it started; the interpreter's os.environ changes
// only the process's own, so that is the one read there.
std::optional<std::string> environment_variable(const char* name);

}  // namespace keltra::http
