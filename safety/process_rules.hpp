#pragma once
// How a running process is recognised as an instance of a watched game: its image's file name is one of the
// game's executable names and its full image path ends in one of the game's install locations (its origins).
// A process started with a "-dedicated" argument is a dedicated server and never a game.
//
// The rule side is normalised once, when the set is built, so every test normalises only the observed side.
// Case folding here is ASCII only: other letters keep their case on both sides of every comparison.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/game_profile.hpp"

namespace tervik::safety {

/// The rules of one game.
struct ProcessRuleSet {
  std::string id;                        // the game id, unchanged; the `profile` of the game's events
  std::vector<std::string> executables;  // trimmed, ASCII lower-cased, empty entries dropped
  std::vector<std::string> origins;      // see normalise_origin_suffix; empty entries dropped
  friend bool operator==(const ProcessRuleSet&, const ProcessRuleSet&) = default;
};

/// Builds a game's rules from its profile's id, executables and expected origins. Never fails; a set with no
/// executables or no origins matches nothing.
[[nodiscard]] ProcessRuleSet build_process_rules(std::string id, std::span<const std::string> executables,
                                                 std::span<const std::string> expected_origins);
[[nodiscard]] ProcessRuleSet build_process_rules(const catalog::GameProfile& profile);

/// The name test over an executable file name as the system reports it. A name of exactly 15 bytes (the
/// length a truncated process name has) matches any executable that starts with it.
[[nodiscard]] bool rules_match_process_name(const ProcessRuleSet& rules, std::string_view name);

/// The path test over a full image path: its file name is one of the executables (exactly), and the path ends
/// in an origin that is shorter than the path and directly preceded by "/".
[[nodiscard]] bool rules_match_process_path(const ProcessRuleSet& rules, std::string_view path);

/// Backslashes become "/" and ASCII letters are lower-cased; the length never changes.
[[nodiscard]] std::string normalise_process_path(std::string_view path);

/// One expected origin as the rules keep it: trimmed, normalised, leading "/" removed; empty: skip it.
[[nodiscard]] std::string normalise_origin_suffix(std::string_view origin);

/// Splits a command line into its arguments the way the game's own runtime does (quotes group, backslashes
/// escape a quote only when they precede one).
[[nodiscard]] std::vector<std::string> split_command_line(std::string_view command_line);

/// True when some argument, trimmed, is "-dedicated" in any ASCII case.
[[nodiscard]] bool has_dedicated_switch(std::span<const std::string> arguments);

/// The part after the last "/" or "\" (all of it when there is neither).
[[nodiscard]] std::string_view image_file_name(std::string_view path);

/// Trims Unicode White_Space at both ends; bytes that are not valid UTF-8 are left as they are.
[[nodiscard]] std::string_view trim_observed(std::string_view text);

}  // namespace tervik::safety
