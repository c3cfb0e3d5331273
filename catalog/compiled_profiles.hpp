#pragma once
// The games the service knows without any regional catalog, compiled into the program as JSON text and parsed
// once, on first use. The desktop client and the benchmark tool carry the same text.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/game_profile.hpp"

namespace tervik::catalog {

/// The compiled profile list as JSON text (an array of GameProfile records).
[[nodiscard]] std::string_view compiled_game_profiles_text() noexcept;

/// The compiled profile list in text order, parsed on the first call (concurrent first callers wait for the one
/// parse) and the same list for the life of the process. Only the JSON rules and defaults of GameProfile apply,
/// not the checks of a catalog object. A text that does not parse stops the program with "compiled game
/// profiles" and the reader's error: a build fault, never a runtime condition.
[[nodiscard]] std::span<const GameProfile> compiled_game_profiles();

/// The kill-switch game lookup over a list: `name` (already trimmed and lower-cased by the caller) names the
/// first profile whose id equals it byte for byte, or whose name or one of whose executables equals it with
/// ASCII letters compared regardless of case; that profile's id is returned. No match: `name` unchanged.
[[nodiscard]] std::string compiled_game_id(std::string_view name, std::span<const GameProfile> profiles);

/// The same over compiled_game_profiles().
[[nodiscard]] std::string compiled_game_id(std::string_view name);

/// Parses a profile list text the way compiled_game_profiles() does; its error is the reader's text.
[[nodiscard]] std::expected<std::vector<GameProfile>, std::string> parse_game_profile_list(std::string_view text);

}  // namespace tervik::catalog
