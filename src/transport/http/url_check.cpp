#include "transport/http/url_check.hpp"

#include <curl/curl.h>

#include <string_view>
#include <utility>

#include "transport/http/curl_handles.hpp"

namespace keltra::http {

namespace {

// Holds a string libcurl allocated.
struct CurlFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};

Failure invalid(std::string message) {
    return Failure{FailureKind::InvalidUrl, std::move(message)};
}

}  // namespace

std::optional<Failure> check_url(const std::string& url) {
    // c_str() would silently cut the URL at an embedded NUL.
    if (url.find('\0') != std::string::npos) {
        return invalid("URL holds a NUL character");
    }
    const UrlHandle parsed(curl_url());
    if (!parsed) {
        return Failure{FailureKind::Other, "out of memory parsing the URL"};
    }
    // No scheme guessing: "host/path" is not taken as http.
    const CURLUcode parse_code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (parse_code != CURLUE_OK) {
        return invalid(std::string("malformed URL: ") + curl_url_strerror(parse_code));
    }
    char* raw_scheme = nullptr;
    const CURLUcode scheme_code = curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0);
    const std::unique_ptr<char, CurlFree> scheme(raw_scheme);
    if (scheme_code != CURLUE_OK || scheme == nullptr) {
        return invalid(std::string("malformed URL: ") + curl_url_strerror(scheme_code));
    }
    // libcurl hands the scheme back in lower case.
    const std::string_view name(scheme.get());
    if (name != "http" && name != "https") {
        return invalid("URL scheme is not http or https");
    }
    return std::nullopt;
}

}  // namespace keltra::http
