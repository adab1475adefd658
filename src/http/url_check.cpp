#include "http/url_check.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace keltra::http {

namespace {

Failure invalid(std::string message) {
    return Failure{FailureKind::InvalidUrl, std::move(message)};
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
    return url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char expected, char given) {
               return expected == std::tolower(static_cast<unsigned char>(given));
           });
}

}  // namespace

// A prefix test is enough: libcurl only guesses a scheme when none is
// written, CURLOPT_PROTOCOLS_STR refuses the others, and a URL it cannot
// parse fails the transfer with CURLE_URL_MALFORMAT.
std::optional<Failure> check_url(const std::string& url) {
    // c_str() would silently cut the URL at an embedded NUL.
    if (url.find('\0') != std::string::npos) {
        return invalid("URL holds a NUL character");
    }
    if (!starts_with_scheme(url, "http://") && !starts_with_scheme(url, "https://")) {
        return invalid("URL scheme is not http or https");
    }
    return std::nullopt;
}

}  // namespace keltra::http
