#pragma once
// The field test's output: one sample line per sampling tick and the final report with its acceptance figures.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/field_run.hpp"
#include "bench/field_settings.hpp"
#include "json/value.hpp"

namespace tervik::bench {

/// The router counters in their report order, then the four first-wait figures.
[[nodiscard]] json::JsonValue router_counters_to_json(const supervision::RouterCountersSnapshot& c);
/// "Relay", "FailsafeDirect", "DirectExcluded" or "Idle".
[[nodiscard]] std::string_view route_mode_word(ipc::EffectiveRouteMode mode) noexcept;

/// One sample: t_s, the game's traffic figures, the capture's and router's figures, mode, relay and reason.
[[nodiscard]] std::expected<json::JsonValue, std::string> build_field_sample(std::uint64_t t_s,
                                                                             const ipc::DatapathStats& game,
                                                                             const FieldReadings& readings);

/// game_started_after_capture, overlay_bytes_pct (and ≥ 99), first_wait_p95_us (and ≤ 30 ms), failsafe_flows and
/// hold_timeouts.
[[nodiscard]] json::JsonValue build_field_acceptance(bool game_started_after_capture, const ipc::DatapathStats& game,
                                                     const std::optional<ipc::CaptureStats>& capture,
                                                     const supervision::RouterCountersSnapshot& router);

/// Everything the run collected.
struct FieldRun {
  std::uint64_t armed_ready_ms = 0;
  bool already_running = false;
  std::uint32_t pid = 0;
  bool adopted_armed = false;
  std::optional<std::uint64_t> plan_ready_ms;
  std::vector<json::JsonValue> timeline;
  ipc::DatapathStats final_game;
  FieldReadings final_readings;  // its `game` is not read: final_game is
};

/// The report of kind "v3field".
[[nodiscard]] std::expected<json::JsonValue, std::string> build_field_report(const FieldSettings& settings,
                                                                             const FieldRun& run);

}  // namespace tervik::bench
