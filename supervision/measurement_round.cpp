#include "supervision/measurement_round.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/secure.hpp"
#include "routing/path_stats.hpp"
#include "routing/route_policy.hpp"
#include "supervision/hdr_histogram_v2.hpp"
#include "supervision/log_target.hpp"
#include "supervision/session_router.hpp"

namespace tervik::supervision {
namespace {

void sort_by_offset(WindowTake& w) {
  std::ranges::stable_sort(w.samples, {}, &routing::ProbeSample::offset_ms);
  std::ranges::stable_sort(w.decomposition, {}, &routing::DecompositionSample::offset_ms);
}

routing::PathMeasurement entry_of(WindowTake w) {
  sort_by_offset(w);
  routing::PathMeasurement p;
  p.path = w.path;
  p.rtt_hdr = encode_rtt_hdr(w.samples);
  p.samples = std::move(w.samples);
  p.decomposition = std::move(w.decomposition);
  return p;
}

// The median in whole microseconds, limited to the unsigned 32-bit range.
std::optional<std::uint32_t> median_rtt_us(std::span<const routing::ProbeSample> samples) {
  const auto ms = median_sample_ms(samples);
  if (!ms) return std::nullopt;
  return static_cast<std::uint32_t>(std::clamp(std::round(*ms * 1000.0), 0.0, 4'294'967'295.0));
}

WindowTake take_window(routing::RoutePath path, PathWindow& w) {
  WindowTake t{path, std::move(w.round), std::move(w.decomposition)};
  w.clear_round();
  w.cut_recent(kKeptLivenessSamples);
  return t;
}

std::optional<std::uint32_t> planned_egress(const control::SessionPlan& plan, std::uint32_t ingress) {
  for (const auto* p : {&plan.primary, &plan.secondary, &plan.standby})
    if (*p && (*p)->ingress.relay_id == ingress) return (*p)->egress_relay_id;
  for (const control::PathPlan& p : plan.explore)
    if (p.ingress.relay_id == ingress) return p.egress_relay_id;
  return std::nullopt;
}

std::uint64_t elapsed_ms(MonoTime from, MonoTime to) noexcept {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

RoundTake take_round_windows(PathWindows& windows) {
  RoundTake out;
  out.windows.reserve(windows.admitted.size() + 2);
  out.windows.push_back(take_window(routing::RoutePath::relay(windows.primary.path_id), windows.primary.window));
  for (MeasuredPath& p : windows.admitted)
    out.windows.push_back(take_window(routing::RoutePath::relay(p.path_id), p.window));
  out.windows.push_back(take_window(routing::RoutePath::direct(), windows.direct));
  if (windows.explore) {
    PathWindow& w = windows.explore->window;
    out.explore =
        WindowTake{routing::RoutePath::relay(windows.explore->path_id), std::move(w.round), std::move(w.decomposition)};
    w.clear_round();
  }
  return out;
}

std::vector<LivenessTake> first_leg_inputs(const PathWindows& windows) {
  std::vector<LivenessTake> out;
  out.reserve(windows.admitted.size() + 1);
  out.push_back({windows.primary.path_id, windows.primary.window.recent});
  for (const MeasuredPath& p : windows.admitted) out.push_back({p.path_id, p.window.recent});
  return out;
}

std::vector<routing::PathMeasurement> build_round_paths(std::vector<WindowTake> windows,
                                                        std::optional<WindowTake> explore) {
  std::vector<routing::PathMeasurement> out;
  for (WindowTake& w : windows)
    if (!w.samples.empty()) out.push_back(entry_of(std::move(w)));
  if (explore && !explore->samples.empty() &&
      std::ranges::none_of(out, [&](const routing::PathMeasurement& p) { return p.path == explore->path; }))
    out.push_back(entry_of(std::move(*explore)));
  return out;
}

std::unordered_map<std::uint32_t, std::uint32_t> egress_latency_map(std::span<const routing::PathMeasurement> paths,
                                                                    const control::SessionPlan& plan) {
  std::unordered_map<std::uint32_t, std::uint32_t> out;
  for (const routing::PathMeasurement& p : paths) {
    if (p.path.mode != routing::RoutePath::Mode::relay) continue;
    const auto median = median_rtt_us(p.samples);
    if (!median) continue;
    out[planned_egress(plan, p.path.relay_id).value_or(p.path.relay_id)] = *median;
  }
  return out;
}

std::uint64_t round_ended_at_ms(std::uint64_t started_at_ms, std::uint64_t elapsed,
                                std::span<const routing::PathMeasurement> paths) noexcept {
  std::uint64_t span = elapsed;
  for (const routing::PathMeasurement& p : paths)
    for (const routing::ProbeSample& s : p.samples) span = std::max<std::uint64_t>(span, s.offset_ms);
  return started_at_ms + span;
}

std::string new_round_id() {
  const auto bytes = random_array<16>();
  return to_hex(bytes);
}

void MeasurementRound::start(MonoTime now, std::uint64_t now_unix_ms) noexcept {
  started_ = now;
  started_ms_ = now_unix_ms;
  if (count_ != std::numeric_limits<std::uint64_t>::max()) ++count_;
}

bool MeasurementRound::due(MonoTime now) const noexcept {
  return now >= started_ && now - started_ >= length_;
}

boost::asio::awaitable<RoundOutcome> end_measurement_round(RoutePolicyApi& api, control::SessionPlan& plan,
                                                           const MeasurementRound& round, SessionRouter& router,
                                                           RoundEndInput input) {
  if (!input.target) co_return RoundOutcome::no_probe_target;
  std::vector<routing::PathMeasurement> paths =
      build_round_paths(std::move(input.taken.windows), std::move(input.taken.explore));
  if (paths.empty()) co_return RoundOutcome::no_paths;

  const std::uint64_t elapsed = elapsed_ms(round.started(), input.now);
  routing::MeasurementBatchV3 batch;
  batch.round_id = new_round_id();
  batch.method = input.target->method;
  batch.target = input.target->target;
  batch.started_at_ms = round.started_unix_ms();
  batch.ended_at_ms = round_ended_at_ms(batch.started_at_ms, elapsed, paths);
  batch.destinations =
      router.take_destination_stats(std::chrono::milliseconds(elapsed), egress_latency_map(paths, plan));
  batch.paths = std::move(paths);
  batch.product_telemetry = router.take_product_telemetry();
  if (const std::uint8_t verdict = routing::validate_measurement_batch(batch); verdict != routing::kBatchValid) {
    log::warn(kLogTarget, "skipping invalid v3 measurement batch", {{"err", std::to_string(verdict)}});
    co_return RoundOutcome::invalid;
  }

  const std::string round_id = batch.round_id;
  control::MeasureRequestV3 request{plan.session_id, std::move(batch), plan.session_token};
  auto ack = co_await api.upload_measurement(std::move(request));
  if (ack && ack->round_id != round_id)
    ack = std::unexpected(control::ControlError::of(control::ControlErrorKind::MeasureAckMismatch));
  if (!ack) {
    log::debug(kLogTarget, "v3 measurement batch not accepted", {{"error", ack.error().text()}});
    co_return RoundOutcome::not_accepted;
  }
  if (ack->session_token) plan.session_token = std::move(ack->session_token);
  co_return RoundOutcome::accepted;
}

std::optional<std::vector<routing::FirstLegSample>> compute_first_legs(
    std::span<const LivenessTake> paths, std::uint64_t now_unix_ms,
    const std::function<void(std::uint32_t relay_id, double p50_ms)>& on_latency) {
  std::vector<routing::FirstLegSample> out;
  std::vector<routing::ProbeSample> spaced;
  for (const LivenessTake& p : paths) {
    spaced.clear();
    for (const routing::ProbeSample& s : p.liveness) {
      if (!s.rtt_us) continue;
      routing::ProbeSample copy = s;
      const std::uint64_t offset = std::uint64_t{kFirstLegSpacingMs} * spaced.size();
      copy.offset_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, UINT32_MAX));
      spaced.push_back(copy);
    }
    if (spaced.empty()) continue;
    const auto stats = routing::summarize_path_stats(spaced, false);
    if (!stats || !stats->p50_us) continue;
    if (on_latency) on_latency(p.relay_id, static_cast<double>(*stats->p50_us) / 1000.0);
    out.push_back({now_unix_ms, p.relay_id, *stats->p50_us,
                   static_cast<std::uint16_t>(std::min<std::size_t>(spaced.size(), UINT16_MAX))});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tervik::supervision
