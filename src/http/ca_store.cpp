/*
 * Finds a CA bundle to stand in when neither certificate path built into libcurl exists on this
 * machine. The choice depends only on the two paths and the existence test passed in, so it needs
 * neither libcurl nor a real disk. The process-wide function feeds it libcurl's reported paths and
 * the real file system, then keeps the answer.
 */
#include "http/ca_store.hpp"

#include <curl/curl.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "http/curl_handles.hpp"

namespace keltra::http {

namespace {

// The system bundles of the common Linux distributions.
constexpr std::array<const char*, 6> kWellKnownBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/cert.pem",                                  // Alpine
};

}  // namespace

std::optional<std::string> fallback_ca_bundle(const CaDefaults& defaults,
                                              const PathExists& exists) {
    // One existing default is enough: with the file missing but the directory present, the result
    // is still nullopt. An unset path is never tested.
    for (const auto& own : {defaults.file, defaults.directory}) {
        if (own && exists(*own)) {
            return std::nullopt;
        }
    }
    for (const char* bundle : kWellKnownBundles) {
        if (exists(bundle)) {
            return std::string(bundle);
        }
    }
    return std::nullopt;
}

#if defined(_WIN32) || LIBCURL_VERSION_NUM < 0x075400  // CURLINFO_CAINFO came in 7.84

const std::optional<std::string>& system_ca_fallback() {
    static const std::optional<std::string> none;
    return none;
}

#else

namespace {

std::optional<std::string> reported_path(CURL* easy, CURLINFO which) {
    char* path = nullptr;
    // Null and empty both mean that no default was built in.
    if (curl_easy_getinfo(easy, which, &path) != CURLE_OK || path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    return std::string(path);
}

bool path_exists(const std::string& path) {
    std::error_code error;
    // With the error_code overload a failed lookup, such as a denied directory, counts as absent
    // instead of throwing.
    return std::filesystem::exists(path, error);
}

}  // namespace

const std::optional<std::string>& system_ca_fallback() {
    // Initialised once, even under concurrent first calls; a nullopt from a failed curl_easy_init
    // is kept too.
    static const std::optional<std::string> bundle = [] {
        const EasyHandle easy(curl_easy_init());
        if (!easy) {
            return std::optional<std::string>();
        }
        const CaDefaults defaults{reported_path(easy.get(), CURLINFO_CAINFO),
                                  reported_path(easy.get(), CURLINFO_CAPATH)};
        return fallback_ca_bundle(defaults, path_exists);
    }();
    return bundle;
}

#endif

}  // namespace keltra::http
