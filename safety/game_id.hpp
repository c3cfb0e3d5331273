#pragma once
// The one normalisation of game identifiers that come from outside (the control plane's kill switches, the
// game names of session starts), and the caps on texts that come from the network.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "catalog/compiled_profiles.hpp"

namespace tervik::safety {

/// Full Unicode lower-casing (root locale), the one used for every game identifier. Bytes that are not UTF-8
/// become U+FFFD first.
[[nodiscard]] std::string unicode_lower(std::string_view text);

/// The canonical id of a game identifier: trimmed and lower-cased, then the id of the first profile whose id
/// equals it, or whose name or one of whose executables equals it ignoring ASCII case; otherwise the trimmed,
/// lower-cased text itself. Regional catalogs are never consulted: by default the compiled profiles.
[[nodiscard]] std::string lookup_game_id(std::string_view text, std::span<const catalog::GameProfile> profiles);
[[nodiscard]] std::string lookup_game_id(std::string_view text);

/// At most `max_bytes` of a UTF-8 text, cut at a character boundary.
[[nodiscard]] std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace tervik::safety
