// Rejects, before any connection, a URL libcurl cannot parse or one whose
// scheme is neither http nor https.
#pragma once

#include <optional>
#include <string>

#include "transport/http/http_exchange.hpp"

namespace keltra::http {

// Empty when the URL is usable; else an InvalidUrl failure saying why.
std::optional<Failure> check_url(const std::string& url);

}  // namespace keltra::http
