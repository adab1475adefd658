// The text the transport gives in place of a reply: "请求失败，状态码：" and
// then what went wrong (an HTTP status, or the last attempt's failure).
#pragma once

#include <string>
#include <string_view>

#include "py/error.hpp"

namespace keltra::transport {

inline py::Ref no_reply_text(std::string_view detail) {
    std::string text = "请求失败，状态码：";
    text.append(detail);
    return py::require(PyUnicode_FromStringAndSize(text.data(), std::ssize(text)));
}

}  // namespace keltra::transport
