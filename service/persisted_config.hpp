#pragma once
// The installation's control-plane configuration kept in the credentials folder: a lower-priority layer
// of the service's environment, so that later readers find a complete configuration.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "control/builtin_defaults.hpp"

namespace tervik::service {

using control::kBuiltinCaPem;
using control::kBuiltinCatalogOrigin;
using control::kBuiltinControlUrl;

/// Defaults filled in for what the environment and "v2.env" leave unset. The built-in values are
/// only defaults: a deployment or a test passes its own.
struct PersistedDefaults {
  std::string ca_pem{kBuiltinCaPem};
  std::string control_url{kBuiltinControlUrl};
  std::string catalog_origin{kBuiltinCatalogOrigin};
  std::string catalog_games{"cs2"};
  std::string catalog_region{"BR"};
};

struct V2EnvSetting {
  std::string key;
  std::string value;
  friend bool operator==(const V2EnvSetting&, const V2EnvSetting&) = default;
};

/// The accepted lines of a "v2.env" text, in file order: LF-separated lines (a CR before the LF is
/// dropped), trimmed; blank lines, lines starting with "#" and lines without "=" skipped; key before
/// the first "=" and value after it, both trimmed, the value taken literally. Only keys of at least 7
/// bytes that start with "TERVIK_" and hold nothing but A-Z, 0-9 and "_" are kept.
[[nodiscard]] std::vector<V2EnvSetting> parse_v2_env(std::string_view text);

/// When "client.pem", "client.key" and "client.bearer" are regular files in v2_dir: sets each "v2.env"
/// setting not yet present in `layer` (first occurrence wins; a value an environment cannot hold, such as
/// one with a NUL byte, is skipped with a warning), restores a missing "ca.pem" from defaults.ca_pem,
/// creates "catalog-cache", fills in the defaults of every TERVIK_ variable still absent from `layer` and
/// returns true. Without the three files it does nothing and returns false. Nothing here fails the start:
/// an unreadable "v2.env" is logged (warn "failed to read persisted v2.env", fields path and err), other
/// failures are left for the consumer of the file or folder to report.
/// The service hands in an empty map and reads through LayeredEnvironment(process environment, layer):
/// a variable the service was started with hides the file's, and the file's hide the defaults. The
/// process environment itself is never changed, so worker threads may already run.
[[nodiscard]] bool apply_persisted_v2_config(MapEnvironment& layer, const std::filesystem::path& v2_dir,
                                             const PersistedDefaults& defaults = {});

}  // namespace tervik::service
