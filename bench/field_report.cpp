#include "bench/field_report.hpp"

#include "bench/converters.hpp"
#include "bench/report.hpp"

namespace tervik::bench {

namespace {

constexpr std::uint32_t kFirstWaitLimitUs = 30'000;
constexpr double kOverlayPctLimit = 99.0;

json::JsonValue optional_number(const std::optional<std::uint32_t>& v) {
  return v ? number(std::uint64_t{*v}) : json::JsonValue::null();
}

std::expected<json::JsonValue, std::string> optional_capture(const std::optional<ipc::CaptureStats>& capture) {
  if (!capture) return json::JsonValue::null();
  return capture_stats_to_json(*capture);
}

}  // namespace

json::JsonValue router_counters_to_json(const supervision::RouterCountersSnapshot& c) {
  json::JsonValue out = object();
  c.for_each([&](std::string_view name, std::uint64_t value) { put(out, name, number(value)); });
  return out;
}

std::string_view route_mode_word(ipc::EffectiveRouteMode mode) noexcept {
  switch (mode) {
    case ipc::EffectiveRouteMode::Relay:
      return "Relay";
    case ipc::EffectiveRouteMode::FailsafeDirect:
      return "FailsafeDirect";
    case ipc::EffectiveRouteMode::DirectExcluded:
      return "DirectExcluded";
    case ipc::EffectiveRouteMode::Idle:
      break;
  }
  return "Idle";
}

std::expected<json::JsonValue, std::string> build_field_sample(std::uint64_t t_s, const ipc::DatapathStats& game,
                                                               const FieldReadings& readings) {
  auto capture = optional_capture(readings.capture);
  if (!capture) return std::unexpected(std::move(capture.error()));
  json::JsonValue s = object();
  put(s, "t_s", number(t_s));
  put(s, "overlay_bytes", number(game.overlay_bytes));
  put(s, "direct_bytes", number(game.direct_bytes));
  put(s, "overlay_packets", number(game.overlay_packets));
  put(s, "direct_packets", number(game.direct_packets));
  put(s, "drops", number(game.drops_total));
  put(s, "replies", number(game.replies_injected));
  put(s, "ports", number(game.ports));
  put(s, "flows", number(game.flows));
  put(s, "overlay_flows", number(game.overlay_flows));
  put(s, "capture", std::move(*capture));
  put(s, "router", router_counters_to_json(readings.router));
  const ipc::EffectiveRoute& route = readings.route.effective;
  put(s, "mode", text(route_mode_word(route.mode)));
  put(s, "relay_id", optional_number(route.relay_id));
  put(s, "reason", text(route.reason));
  return s;
}

json::JsonValue build_field_acceptance(bool game_started_after_capture, const ipc::DatapathStats& game,
                                       const std::optional<ipc::CaptureStats>& capture,
                                       const supervision::RouterCountersSnapshot& router) {
  json::JsonValue a = object();
  put(a, "game_started_after_capture", boolean(game_started_after_capture));
  const auto pct = overlay_bytes_pct(game.overlay_bytes, game.direct_bytes);
  put(a, "overlay_bytes_pct", pct ? number(*pct) : json::JsonValue::null());
  put(a, "overlay_bytes_pct_ge_99", pct ? boolean(*pct >= kOverlayPctLimit) : json::JsonValue::null());
  put(a, "first_wait_p95_us", number(std::uint64_t{router.first_wait_p95_us}));
  put(a, "first_wait_p95_le_30ms",
      router.first_wait_samples == 0 ? json::JsonValue::null()
                                     : boolean(router.first_wait_p95_us <= kFirstWaitLimitUs));
  // Saturating: two counters of one run never come near 2^64, but a sum must not wrap to a small figure.
  const std::uint64_t failsafe = router.failsafe_budget + router.failsafe_rejected < router.failsafe_budget
                                     ? UINT64_MAX
                                     : router.failsafe_budget + router.failsafe_rejected;
  put(a, "failsafe_flows", number(failsafe));
  put(a, "hold_timeouts", capture ? number(capture->hold_timeouts) : json::JsonValue::null());
  return a;
}

std::expected<json::JsonValue, std::string> build_field_report(const FieldSettings& settings, const FieldRun& run) {
  json::JsonValue params = object();
  put(params, "control", text(settings.control_url));
  put(params, "game", text(settings.game));
  put(params, "pid", number(std::uint64_t{run.pid}));
  put(params, "profile", text(settings.profile));
  json::JsonValue ports = json::JsonValue::array();
  for (const std::uint16_t p : settings.exclude_ports) ports.items().push_back(number(std::uint64_t{p}));
  put(params, "exclude_ports", std::move(ports));
  put(params, "secs", number(settings.secs));
  json::JsonValue report = build_report_header("v3field", settings.started_at_ms, std::move(params));

  const FieldReadings& end = run.final_readings;
  auto datapath = datapath_stats_to_json(run.final_game);
  if (!datapath) return std::unexpected(std::move(datapath.error()));
  auto capture = optional_capture(end.capture);
  if (!capture) return std::unexpected(std::move(capture.error()));
  auto effective = effective_route_to_json(end.route.effective);
  if (!effective) return std::unexpected(std::move(effective.error()));
  auto diagnostics = route_diagnostics_to_json(end.route.diagnostics);
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));

  const bool after_capture = !run.already_running;
  put(report, "armed_ready_ms", number(run.armed_ready_ms));
  put(report, "game_started_after_capture", boolean(after_capture));
  put(report, "adopted_armed_session", boolean(run.adopted_armed));
  put(report, "plan_ready_ms", run.plan_ready_ms ? number(*run.plan_ready_ms) : json::JsonValue::null());
  put(report, "datapath", std::move(*datapath));
  put(report, "capture", std::move(*capture));
  put(report, "router", router_counters_to_json(end.router));
  put(report, "effective", std::move(*effective));
  put(report, "reason", text(end.route.effective.reason));
  put(report, "diagnostics", std::move(*diagnostics));
  put(report, "timeline", json::JsonValue::array(run.timeline));
  put(report, "acceptance", build_field_acceptance(after_capture, run.final_game, end.capture, end.router));
  return report;
}

}  // namespace tervik::bench
