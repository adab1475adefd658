// Where TLS verification finds its trusted certificates when the host names
// no CA bundle.
//
// libcurl's compiled-in CA file and directory are those of the system it was
// built on. A wheel that carries its own libcurl may run on a distribution
// that keeps its store elsewhere; there the first well-known bundle that
// exists stands in for it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace keltra::http {

// The CA locations libcurl was built with, as it reports them.
struct CaDefaults {
    std::optional<std::string> file;
    std::optional<std::string> directory;
};

using PathExists = std::function<bool(const std::string&)>;

// nullopt when one of libcurl's defaults exists (it is used as is); otherwise
// the first well-known bundle that exists, or nullopt when there is none.
std::optional<std::string> fallback_ca_bundle(const CaDefaults& defaults, const PathExists& exists);

// fallback_ca_bundle for this process's libcurl and file system, worked out
// on first use; always nullopt on Windows, where Schannel reads the system
// store itself.
const std::optional<std::string>& system_ca_fallback();

}  // namespace keltra::http
