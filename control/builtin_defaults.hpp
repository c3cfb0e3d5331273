#pragma once
// Defaults built into the installation: the root certificate of the system's own authority and the public
// endpoints. Each is only a default; settings and the credentials folder can point elsewhere.
#include <string_view>

namespace tervik::control {

/// The control plane's address (kill-switch poller, route-policy API).
inline constexpr std::string_view kBuiltinControlUrl = "https://control.halvora.example";

/// Origin of the regional game catalog.
inline constexpr std::string_view kBuiltinCatalogOrigin = "https://catalog.halvora.example";

/// Root certificate of the system's own authority (P-256, ECDSA with SHA-256), in PEM. Written to
/// "ca.pem" of the credentials folder when that file is missing. Its private key is kept offline.
extern const std::string_view kBuiltinCaPem;

}  // namespace tervik::control
