// fallback_ca_bundle: libcurl's own CA locations first, then the well-known
// bundles of the common distributions, in order.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/ca_store.hpp"

namespace {

using keltra::http::CaDefaults;

// One row of the table: `existing` is the entire file system the check may see, and an empty
// `fallback` means libcurl's own locations are to be kept.
struct Case {
    const char* what;
    CaDefaults defaults;
    std::set<std::string> existing;
    std::optional<std::string> fallback;
};

TEST_CASE("http: fallback_ca_bundle keeps libcurl's defaults when they exist") {
    const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
    const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
    const std::string alpine = "/etc/ssl/cert.pem";
    const std::vector<Case> cases{
        {"own file exists", {debian, "/etc/ssl/certs"}, {debian, fedora}, std::nullopt},
        {"own directory exists",
         {"/missing.crt", "/etc/ssl/certs"},
         {"/etc/ssl/certs", fedora},
         std::nullopt},
        {"built elsewhere", {debian, "/etc/ssl/certs"}, {fedora}, fedora},
        {"no defaults at all", {std::nullopt, std::nullopt}, {alpine}, alpine},
        {"first well-known bundle wins", {"/missing.crt", std::nullopt}, {alpine, fedora}, fedora},
        {"nothing anywhere", {"/missing.crt", "/missing"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The lookup stands in for the disk, so the rows give the same result on any machine. In
        // "built elsewhere" neither default path is in the set, so the search moves on and finds
        // the fedora path.
        const auto exists = [&](const std::string& path) { return c.existing.count(path) > 0; };
        const auto chosen = keltra::http::fallback_ca_bundle(c.defaults, exists);
        // Every row fails at this same source line, so the row's text is what tells them apart.
        if (chosen != c.fallback) {
            check::fail(__FILE__, __LINE__, c.what);
        }
    }
}

// No path check is passed in here, so unlike the table above the result depends on the host
// running the test.
TEST_CASE("http: system_ca_fallback leaves a working libcurl default alone") {
    // This machine's libcurl and store belong together (Debian): no fallback.
    CHECK(!keltra::http::system_ca_fallback().has_value());
}

}  // namespace
