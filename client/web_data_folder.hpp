#pragma once
// Where the window's web engine keeps the page's browser profile (cache, storage). The client is sometimes
// started where the usual folder cannot be written (a root shell, a read-only home), so before the window
// exists it picks a folder that really takes a file, and otherwise leaves the engine its own default.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/env.hpp"

namespace tervik::client {

inline constexpr std::string_view kAppIdentifier = "com.halvora.ui";

/// True when `folder` can be created (with its parents), listed, and take a new file; the probe file is
/// removed again whatever happened.
[[nodiscard]] bool probe_writable_folder(const std::filesystem::path& folder);

/// The folder for the window's web data, in this order: TERVIK_UI_DATA_FOLDER as given; XDG_DATA_HOME (or
/// HOME/.local/share) joined with the application identifier; the temporary folder joined with the
/// identifier. The first that passes `probe_writable_folder` wins; nullopt when none does. Never fails.
[[nodiscard]] std::optional<std::filesystem::path> choose_web_data_folder(const Environment& env);

}  // namespace tervik::client
