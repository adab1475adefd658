#include "http/environment_variable.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#else
#include <cstdlib>
#endif

namespace keltra::http {

#ifdef _WIN32

namespace {

// The names are ASCII: widened one character at a time.
std::wstring wide_name(const char* name) {
    return std::wstring(name, name + std::strlen(name));
}

std::string to_utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                            size, nullptr, nullptr);
    }
    return utf8;
}

}  // namespace

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide = wide_name(name);
    std::wstring value(256, L'\0');
    for (;;) {
        // The size needed, terminator included, when the buffer is too small;
        // else the length written; 0 when unset (or empty).
        const DWORD length =
            GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < value.size()) {
            value.resize(length);
            return to_utf8(value);
        }
        value.resize(length);
    }
}

#else

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

#endif

}  // namespace keltra::http
