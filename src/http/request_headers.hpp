// Turns a request's header pairs into the list libcurl sends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/curl_handles.hpp"

namespace keltra::http {

// The caller's headers in order, as "Name: value" or "Name;" for an empty
// value, less any Content-Length or Transfer-Encoding (in any letter case),
// then what keeps libcurl from adding headers of its own: a JSON
// Content-Type when none is given, and empty "Expect:" / "Accept:" entries
// that drop its 100-continue and "Accept: */*". Throws std::bad_alloc.
HeaderList build_header_list(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace keltra::http
