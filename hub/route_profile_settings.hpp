#pragma once
// The machine-wide settings of route profiles, read once at start: which profiles exist, whether automatic
// routing is offered, the dual-route and multi-internet defaults of profiles that stored none, and where automatic
// sessions keep their relay latency memory.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "hub/route_prefs_file.hpp"
#include "supervision/probe_schedule.hpp"

namespace tervik::hub {

struct RouteProfileSettings {
  /// TERVIK_ROUTE_POLICY_V2 is exactly "1" (untrimmed).
  bool route_policy_v2 = false;
  /// TERVIK_DUAL_ROUTE and TERVIK_MULTI_INTERNET.
  PrefsDefaults defaults;
  /// TERVIK_CATALOG_GAMES as a list: split at ",", trimmed, empty items dropped.
  std::vector<std::string> catalog_games;
  /// TERVIK_CATALOG_GAME trimmed; empty when it is unset or blank. Not split at commas.
  std::string catalog_game;
  /// TERVIK_RELAY_EWMA_PATH as given (untrimmed); none when unset or empty: the memory then lives only as long as
  /// each session.
  std::optional<std::filesystem::path> relay_ewma_path;
  /// TERVIK_STABLE_PROBE_INTERVAL_MS: how far apart probes go once a path is stable.
  std::chrono::milliseconds stable_probe_interval = supervision::kStableIntervalDefault;
};

/// Every variable that does not count (absent, not UTF-8) keeps its default. Cannot fail.
[[nodiscard]] RouteProfileSettings load_route_profile_settings(const Environment& env);

/// The games whose compiled profiles list an expected origin, in compiled order.
inline constexpr std::string_view kCompiledGamesWithOrigins[] = {"cs2"};

/// The profile ids to load: the catalog game list, else the single catalog game, else (automatic routing on)
/// the compiled games with origins, else "cs2".
[[nodiscard]] std::vector<std::string> route_profile_ids(
    const RouteProfileSettings& settings,
    std::span<const std::string_view> compiled_with_origins = kCompiledGamesWithOrigins);

}  // namespace tervik::hub
