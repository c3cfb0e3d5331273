#pragma once
// Where the service keeps its files: the service data folder and the credentials folder.
#include <filesystem>
#include <optional>

#include "common/env.hpp"

namespace tervik::service {

/// Used when ProgramData is absent or not valid UTF-8.
inline constexpr const char* kFallbackServiceDir = "/var/lib/halvora";

/// $ProgramData/Halvora, the value used exactly as it is (an empty value gives the relative path
/// "Halvora"); /var/lib/halvora when ProgramData is absent or not valid UTF-8. Cannot fail.
[[nodiscard]] std::filesystem::path resolve_service_dir(const Environment& env);

/// The credentials folder: TERVIK_V2_DATA_DIR trimmed when it counts as set; else base/"v2" when a base
/// folder is given (an empty base gives "v2"); else the service data folder with "v2". Cannot fail.
[[nodiscard]] std::filesystem::path resolve_v2_data_dir(const Environment& env,
                                                        const std::optional<std::filesystem::path>& base);

/// The folder part of a path as the service understands it: nullopt for a root (or an empty path),
/// the empty path for a bare file name. Trailing separators do not count as a component.
[[nodiscard]] std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

}  // namespace tervik::service
