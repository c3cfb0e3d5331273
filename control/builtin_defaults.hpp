#pragma once
// Defaults built into the installation: the root certificate of the system's own authority and the public
// endpoints. Each is only a default; settings and the credentials folder can point elsewhere.
#include <string_view>

#include "builtin_hosts.hpp"

namespace tervik::control {

/// The control plane's address (kill-switch poller, route-policy API, the desktop client's calls): a build
/// setting, TERVIK_BUILTIN_CONTROL_URL.
inline constexpr std::string_view kBuiltinControlUrl = TERVIK_BUILTIN_CONTROL_URL;

/// Origin of the regional game catalog.
inline constexpr std::string_view kBuiltinCatalogOrigin = "https://catalog.halvora.example";

/// Root certificate of the system's own authority (P-256, ECDSA with SHA-256), in PEM. Written to
/// "ca.pem" of the credentials folder when that file is missing. Its private key is kept offline.
extern const std::string_view kBuiltinCaPem;

}  // namespace tervik::control
