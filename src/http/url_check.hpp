// Rejects, before any connection, a URL whose scheme is neither http nor
// https (libcurl would otherwise guess one for "host/path").
#pragma once

#include <optional>
#include <string>

#include "http/http_exchange.hpp"

namespace keltra::http {

// Empty when the URL is usable; else an InvalidUrl failure saying why.
std::optional<Failure> check_url(const std::string& url);

}  // namespace keltra::http
