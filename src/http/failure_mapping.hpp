// What a failed libcurl transfer means to the caller, in one safe line.
#pragma once

#include <curl/curl.h>

#include <string>

#include "http/http_exchange.hpp"

namespace keltra::http {

// The URL is checked before the transfer starts, so CURLE_UNSUPPORTED_PROTOCOL
// seen here comes from the reply (e.g. no HTTP status line): a Connection
// failure, like the other ways a reply can be broken.
FailureKind failure_kind(CURLcode code) noexcept;

// libcurl's error buffer when it says something, else curl_easy_strerror;
// control characters become spaces so the message stays on one line.
std::string failure_message(const char* error_buffer, CURLcode code);

std::string reply_too_large_message();
std::string reply_head_cut_short_message();

// How libcurl refuses a reply head line over CURL_MAX_HTTP_HEADER: as out of
// memory, with no message (from 8.6 on, CURLE_TOO_LARGE). Before the head has
// ended, a real allocation failure is far less likely than such a line.
bool refuses_head_line(CURLcode code) noexcept;
std::string reply_header_line_too_long_message();

}  // namespace keltra::http
