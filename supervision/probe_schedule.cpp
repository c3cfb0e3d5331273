#include "supervision/probe_schedule.hpp"

#include <algorithm>
#include <limits>

#include "common/utf8.hpp"

namespace tervik::supervision {

namespace {

// Stable mode only means something when its interval is longer than the normal step.
constexpr std::chrono::nanoseconds kStableIntervalFloor = kScheduleStepInterval + std::chrono::nanoseconds(1);

// Time from `since` to `now`; a reading before `since` counts as none.
[[nodiscard]] std::chrono::nanoseconds elapsed(MonoTime since, MonoTime now) noexcept {
  return now > since ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - since)
                     : std::chrono::nanoseconds::zero();
}

[[nodiscard]] bool same_endpoint(const SocketAddress& a, const SocketAddress& b) noexcept {
  if (a.family != b.family) return false;
  if (a.is_v4()) return a.v4_octets() == b.v4_octets() && a.port == b.port;
  return a == b;
}

}  // namespace

std::chrono::milliseconds stable_probe_interval(const Environment& env) {
  const auto text = read_unicode_var(env, "TERVIK_STABLE_PROBE_INTERVAL_MS");
  if (!text) return kStableIntervalDefault;
  const auto ms = parse_unsigned_decimal(trim_white_space(*text), std::numeric_limits<std::uint64_t>::max());
  if (!ms) return kStableIntervalDefault;
  const auto lo = static_cast<std::uint64_t>(kStableIntervalMin.count());
  const auto hi = static_cast<std::uint64_t>(kStableIntervalMax.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(*ms, lo, hi)));
}

ProbeSchedule::ProbeSchedule(std::chrono::nanoseconds stable_interval, bool traffic_at_start, std::uint32_t probe_tag)
    : stable_interval_(stable_interval), previous_traffic_(traffic_at_start), probe_tag_(probe_tag) {}

quic::ProbeKey ProbeSchedule::next_probe_key() noexcept {
  return {probe_tag_, ++sequence_};
}

bool ProbeSchedule::stable_conditions(const TickInputs& in) const {
  const StableInputs& s = in.stable;
  if (!s.round_ended || !s.direct_has_round_sample || !budgets_.empty()) return false;
  if (s.last_switch && elapsed(*s.last_switch, in.now) < kStableAfterSwitch) return false;
  return s.primary && s.primary->jitter_ms < kStableJitterMs && s.primary->loss_pct == 0.0;
}

ProbeOrder ProbeSchedule::relay_probe(const TickInputs& in, ProbeQueue& queue) {
  if (auto id = queue.next(in.now)) {
    if (auto b = budgets_.find(*id); b != budgets_.end()) {
      const std::uint8_t before = b->second;
      b->second = before > 0 ? static_cast<std::uint8_t>(before - 1) : 0;
      if (before >= 2) {
        queue.enqueue(kTargetedProbeClass, *id);
      } else {
        budgets_.erase(b);
      }
    }
    if (*id == in.primary_id) return {ProbeOrder::Kind::Liveness, 0};
    for (std::size_t i = 0; i < in.admitted_ids.size(); ++i) {
      if (in.admitted_ids[i] == *id) return {ProbeOrder::Kind::Liveness, i + 1};
    }
  }
  const std::uint64_t turn = rotation_++;
  if ((turn & 3) == 3 && !in.admitted_ids.empty()) {
    return {ProbeOrder::Kind::Liveness, static_cast<std::size_t>((turn / 4) % in.admitted_ids.size()) + 1};
  }
  return {ProbeOrder::Kind::Liveness, 0};
}

TickPlan ProbeSchedule::on_tick(const TickInputs& in, ProbeQueue& queue) {
  TickPlan plan;
  plan.new_round = in.game_traffic && !previous_traffic_;
  previous_traffic_ = in.game_traffic;

  if (!in.game_traffic) {
    ++ticks_;
    if (ticks_ % kSlowModeEvery != 0) return plan;
    const std::uint64_t k = (ticks_ / kSlowModeEvery) % (in.admitted_ids.size() + 1);
    plan.cut_recent = true;
    plan.probe = ProbeOrder{ProbeOrder::Kind::Liveness, static_cast<std::size_t>(k)};
    plan.expire = true;
    return plan;
  }

  plan.active = true;
  bool due = true;
  if (stable_conditions(in) && stable_interval_ >= kStableIntervalFloor) {
    stable_ = true;
    step_interval_ = stable_interval_;
    due = !last_step_ || elapsed(*last_step_, in.now) >= step_interval_;
  } else {
    stable_ = false;
    step_interval_ = kScheduleStepInterval;
  }
  plan.expire = true;
  plan.round_end_check = true;
  if (!due) return plan;

  const std::size_t index = static_cast<std::size_t>(ticks_ % kProbeSchedule.size());
  ++ticks_;
  last_step_ = in.now;
  plan.step_taken = true;
  plan.step = index;
  const ScheduleStep step = kProbeSchedule[index];
  switch (step.kind) {
    case StepKind::RelayProbe:
      plan.probe = relay_probe(in, queue);
      break;
    case StepKind::PrimaryMeasurement:
      if (in.has_probe_target) plan.probe = ProbeOrder{ProbeOrder::Kind::Measurement, 0};
      break;
    case StepKind::BackupMeasurement:
      if (in.has_probe_target && in.admitted_ids.size() > step.arg) {
        plan.probe = ProbeOrder{ProbeOrder::Kind::Measurement, std::size_t{step.arg} + 1};
      }
      break;
    case StepKind::ExploreMeasurement:
      plan.probe = in.explore_running && in.has_probe_target ? ProbeOrder{ProbeOrder::Kind::ExploreMeasurement, 0}
                                                             : ProbeOrder{ProbeOrder::Kind::Liveness, 0};
      break;
    case StepKind::DirectProbe:
      if (in.has_probe_target && in.direct_probe_possible) {
        plan.probe = ProbeOrder{ProbeOrder::Kind::DirectProbe, 0};
      } else {
        // Nothing to start: this tick ends here, without the expiry scan or the round-end check.
        plan.expire = false;
        plan.round_end_check = false;
      }
      break;
  }
  return plan;
}

bool ProbeSchedule::on_latency_change(std::uint32_t relay_id, MonoTime now, ProbeQueue& queue) {
  if (auto it = last_targeted_.find(relay_id);
      it != last_targeted_.end() && elapsed(it->second, now) < kTargetedRegrant) {
    return false;
  }
  last_targeted_[relay_id] = now;
  budgets_[relay_id] = kTargetedBudget;
  queue.enqueue(kTargetedProbeClass, relay_id);
  return true;
}

std::optional<SelectedProbeTarget> select_probe_target(std::span<const SocketAddress> game_endpoints,
                                                       std::span<const control::ProbeTargetV3> targets) {
  if (targets.empty()) return std::nullopt;
  if (!game_endpoints.empty()) {
    const SocketAddress& endpoint = game_endpoints.front();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (targets[i].destination && same_endpoint(*targets[i].destination, endpoint))
        return SelectedProbeTarget{i, targets[i]};
    }
  }
  return SelectedProbeTarget{0, targets.front()};
}

}  // namespace tervik::supervision
