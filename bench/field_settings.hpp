#pragma once
// The field test's settings: the options read and checked in a fixed order (so the first fault a person sees
// is always the same one), the game's profile as capture is to arm it, and the acceptance arithmetic.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/options.hpp"
#include "catalog/game_profile.hpp"
#include "common/secure.hpp"

namespace tervik::bench {

/// Upper limits that keep the run's deadlines far inside the clock's range: a week each.
inline constexpr std::uint64_t kMaxFieldSecs = 7 * 24 * 3600;
inline constexpr std::uint64_t kMaxWaitGameSecs = 7 * 24 * 3600;
/// The profile version the field test arms its game entry with.
inline constexpr std::uint64_t kFieldProfileVersion = 3;

struct FieldSettings {
  std::string control_url;
  std::string cert_file;
  std::string key_file;
  std::string relay_ca_file;
  std::string control_ca_file;
  SecretString bearer;  // the bearer file's content, white space at both ends removed
  std::string game = "cs2.exe";
  std::string profile = "cs2";
  std::string region = "BR";
  std::vector<std::uint16_t> exclude_ports{53, 80, 443, 853};
  std::uint64_t secs = 300;
  std::uint64_t wait_game_secs = 900;
  std::optional<std::string> ready_file;
  /// What capture arms: the built-in profile of `profile` or one made from `game`, with the excluded ports and
  /// the field test's profile version.
  catalog::GameProfile game_profile;
  std::uint64_t started_at_ms = 0;
};

/// The last entry's value; "--<name> is required" when it is absent or has no value.
[[nodiscard]] std::expected<std::string, std::string> required_option(const BenchOptions& options,
                                                                      std::string_view name);

/// Comma-separated ports: each piece trimmed, an optional "+" and 1 to 5 digits up to 65535 make a port; every
/// other piece is skipped. Order and duplicates are kept.
[[nodiscard]] std::vector<std::uint16_t> parse_exclude_ports(std::string_view text);

/// The game's profile: the built-in profile whose id is `profile_id` (then `game` changes nothing), else one
/// with that id whose only executable and only origin are `game` (the rule builder trims and lower-cases them,
/// and drops them when empty).
[[nodiscard]] catalog::GameProfile field_game_profile(std::string_view profile_id, std::string_view game,
                                                      std::vector<std::uint16_t> exclude_ports);

/// Reads the options in this order, the first fault ending it: control, cert, key, relay-ca, bearer-file
/// (required), the bearer file ("bearer: <system error>"), control-ca (required), game, profile, region,
/// exclude-ports, secs and wait-game (the number rules, each up to a week), ready-file.
[[nodiscard]] std::expected<FieldSettings, std::string> read_field_settings(const BenchOptions& options);

/// ob × 100 / (ob + db); none when no byte was counted.
[[nodiscard]] std::optional<double> overlay_bytes_pct(std::uint64_t overlay_bytes, std::uint64_t direct_bytes);

}  // namespace tervik::bench
