#include "multipath/state.hpp"

#include <algorithm>
#include <cmath>

#include "common/bytes.hpp"

namespace tervik::multipath {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// A clock reading earlier than a stored instant counts as no time passed.
Duration since(MonoTime earlier, MonoTime now) {
  return now > earlier ? Duration(now - earlier) : Duration(0);
}

double to_ms(Duration d) {
  return static_cast<double>(d.count()) / 1e6;
}

std::size_t lost_in(const std::deque<ProbeOutcome>& w) {
  return static_cast<std::size_t>(std::count(w.begin(), w.end(), ProbeOutcome::Lost));
}

}  // namespace

MultipathState::MultipathState(MultipathConfig config)
    : config_(std::move(config)), inhibit_hold_now_(config_.tuning.inhibit_hold) {
  paths_[0].path_id = 0;
  paths_[1].path_id = 1;
}

void MultipathState::set_active_path(std::uint16_t path) noexcept {
  if (path < 2) active_ = path;
}

void MultipathState::swap_path_records() noexcept {
  std::swap(paths_[0], paths_[1]);
  paths_[0].path_id = 0;
  paths_[1].path_id = 1;
}

void MultipathState::reset_path_record(std::uint16_t path) {
  if (path >= 2) return;
  MultipathPath fresh;
  fresh.interface_name = std::move(paths_[path].interface_name);
  fresh.physically_up = paths_[path].physically_up;
  fresh.medium = paths_[path].medium;
  fresh.path_id = path;
  paths_[path] = std::move(fresh);
}

std::size_t MultipathState::window_len() const noexcept {
  return std::max<std::uint64_t>(config_.tuning.outcome_window_len, 1);
}

bool MultipathState::usable(std::uint16_t p) const noexcept {
  if (p >= 2) return false;
  const auto& path = paths_[p];
  return path.physically_up && (path.state == domain::PathState::Unknown || path.state == domain::PathState::Up);
}

std::optional<double> MultipathState::path_cost_ms(std::uint16_t p) const {
  if (!usable(p)) return std::nullopt;
  const auto& path = paths_[p];
  const Duration t = path.srtt.value_or(config_.tuning.max_probe_timeout) + 4 * path.rttvar;
  const double loss = path.outcomes.empty()
                          ? 0.0
                          : static_cast<double>(lost_in(path.outcomes)) / static_cast<double>(path.outcomes.size());
  // Milliseconds with microsecond resolution.
  const auto t_us = duration_cast<std::chrono::microseconds>(t).count();
  const auto pen_us = duration_cast<std::chrono::microseconds>(config_.tuning.loss_penalty).count();
  return (static_cast<double>(t_us) + loss * static_cast<double>(pen_us)) / 1000.0;
}

Duration MultipathState::probe_timeout(const MultipathPath& p) const {
  if (!p.srtt) return config_.tuning.max_probe_timeout;
  return std::clamp(*p.srtt + 4 * p.rttvar, config_.tuning.min_probe_timeout, config_.tuning.max_probe_timeout);
}

void MultipathState::push_rtt_sample(MultipathPath& p, Duration r, MonoTime now) {
  if (!p.srtt) {
    p.srtt = r;
    p.rttvar = r / 2;
  } else {
    const Duration d = *p.srtt > r ? *p.srtt - r : r - *p.srtt;
    p.rttvar = (3 * p.rttvar + d) / 4;
    p.srtt = (7 * *p.srtt + r) / 8;
  }
  p.rtt_window.push_back({now, r});
  while (p.rtt_window.size() > 1 && since(p.rtt_window.front().taken, now) > config_.tuning.rtt_window_span) {
    p.rtt_window.pop_front();
  }
}

void MultipathState::record_path_outcome(std::uint16_t path, std::uint64_t sequence, ProbeOutcome outcome) {
  auto& w = paths_[path].outcomes;
  w.push_back(outcome);
  while (w.size() > window_len()) w.pop_front();
  auto it = std::find_if(joint_pending_.begin(), joint_pending_.end(),
                         [&](const JointRecord& r) { return r.sequence == sequence; });
  if (it == joint_pending_.end()) return;
  (path == 0 ? it->o0 : it->o1) = outcome;
  if (it->o0 != ProbeOutcome::Pending && it->o1 != ProbeOutcome::Pending) {
    joint_window_.emplace_back(it->o0, it->o1);
    joint_pending_.erase(it);
    while (joint_window_.size() > window_len()) joint_window_.pop_front();
  }
}

void MultipathState::count_loss(MultipathPath& p) {
  p.probes_lost += 1;
  p.consecutive_losses += 1;
  if (p.consecutive_losses >= std::max<std::uint32_t>(config_.tuning.loss_limit, 1)) p.state = domain::PathState::Down;
}

void MultipathState::reselect(PathSwitch& out) {
  const std::uint16_t a = active_;
  const std::uint16_t o = 1 - a;
  const auto co = path_cost_ms(o);
  if (!co) return;
  const auto ca = path_cost_ms(a);
  const double hysteresis = to_ms(config_.tuning.switch_hysteresis);
  if (!ca) {
    active_ = o;
    failovers_ += 1;
    out.active = ActivePathChange{a, o, true};
  } else if (*ca > *co + hysteresis) {
    active_ = o;
    out.active = ActivePathChange{a, o, false};
  }
}

InhibitCause MultipathState::inhibit_cause(double k) const {
  const auto& t = config_.tuning;
  const std::size_t n = joint_window_.size();
  std::size_t l0 = 0, l1 = 0, both = 0;
  for (const auto& [a, b] : joint_window_) {
    l0 += a == ProbeOutcome::Lost;
    l1 += b == ProbeOutcome::Lost;
    both += a == ProbeOutcome::Lost && b == ProbeOutcome::Lost;
  }
  if (n >= std::max<std::uint64_t>(t.min_joint_samples, 1)) {
    const double joint = static_cast<double>(both) / static_cast<double>(n);
    const std::size_t worst = std::max(l0, l1);
    const double corr = worst == 0 ? 0.0 : static_cast<double>(both) / static_cast<double>(worst);
    if (joint >= t.joint_loss_threshold * k && corr >= t.loss_correlation_threshold * k) {
      return InhibitCause::CorrelatedLoss;
    }
  }
  const double threshold_ns = static_cast<double>(t.queuing_threshold.count()) * k;
  auto queuing = [&](const MultipathPath& p) {
    if (!p.srtt || p.rtt_window.empty()) return false;
    Duration min = p.rtt_window.front().rtt;
    for (const auto& s : p.rtt_window) min = std::min(min, s.rtt);
    const Duration q = *p.srtt > min ? *p.srtt - min : Duration(0);
    return static_cast<double>(q.count()) > threshold_ns;
  };
  if (queuing(paths_[0]) && queuing(paths_[1])) return InhibitCause::QueuingDelay;
  if (t.uplink_capacity_bps && *t.uplink_capacity_bps != 0 &&
      2.0 * logical_rate_bps_ > k * static_cast<double>(*t.uplink_capacity_bps) * t.uplink_utilisation_threshold) {
    return InhibitCause::UplinkSaturation;
  }
  return InhibitCause::None;
}

void MultipathState::evaluate(MonoTime now, PathSwitch& out) {
  const auto& t = config_.tuning;
  if (mode_ == domain::MultipathMode::Inhibited) {
    const InhibitCause cause = inhibit_cause(0.85);
    if (cause != InhibitCause::None) {
      inhibited_since_ = now;
      inhibit_reason_ = cause;
    } else if (!(inhibited_since_ && since(*inhibited_since_, now) < inhibit_hold_now_)) {
      redundant_since_ = now;
      mode_ = domain::MultipathMode::Redundant;
      inhibit_reason_ = InhibitCause::None;
      mode_transitions_ += 1;
      out.mode = ModeChange{domain::MultipathMode::Inhibited, domain::MultipathMode::Redundant, InhibitCause::None};
    }
  } else {
    const InhibitCause cause = inhibit_cause(1.0);
    if (cause != InhibitCause::None) {
      Duration hold = t.inhibit_hold;
      if (redundant_since_ && since(*redundant_since_, now) < 2 * inhibit_hold_now_) {
        hold = std::min(2 * inhibit_hold_now_, t.max_inhibit_hold);
      }
      inhibit_hold_now_ = hold;
      inhibited_since_ = now;
      mode_ = domain::MultipathMode::Inhibited;
      inhibit_reason_ = cause;
      mode_transitions_ += 1;
      out.mode = ModeChange{domain::MultipathMode::Redundant, domain::MultipathMode::Inhibited, cause};
    }
  }
  const auto& a = paths_[active_];
  bool unstable = a.consecutive_losses > 0;
  if (!unstable && a.srtt && !a.rtt_window.empty()) {
    Duration min = a.rtt_window.front().rtt;
    for (const auto& s : a.rtt_window) min = std::min(min, s.rtt);
    const Duration q = *a.srtt > min ? *a.srtt - min : Duration(0);
    unstable = q >= t.instability_queuing_threshold;
  }
  if (!unstable && a.rtt_window.size() >= 3) unstable = a.rttvar >= milliseconds(10);
  if (unstable) {
    unstable_until_ = now + t.instability_hold;
  } else if (unstable_until_ && now >= *unstable_until_) {
    unstable_until_.reset();
  }
  reselect(out);
}

PathSwitch MultipathState::record_path_rtt(const std::array<std::uint8_t, 8>& payload, MonoTime now) {
  PathSwitch out;
  const std::uint16_t idx = payload[0];
  if (idx >= 2 || paths_[idx].state == domain::PathState::Draining) return out;
  std::uint64_t seq = 0;
  for (std::size_t i = 1; i < 8; ++i) seq = (seq << 8) | payload[i];
  auto& p = paths_[idx];
  auto match = [&](std::deque<ProbeRecord>& list) {
    return std::find_if(list.begin(), list.end(), [&](const ProbeRecord& r) { return r.sequence == seq; });
  };
  if (auto it = match(p.outstanding); it != p.outstanding.end()) {
    const MonoTime sent = it->sent;
    p.outstanding.erase(it);
    push_rtt_sample(p, since(sent, now), now);
    p.probes_acked += 1;
    p.consecutive_losses = 0;
    p.state = domain::PathState::Up;
    record_path_outcome(idx, seq, ProbeOutcome::Delivered);
    evaluate(now, out);
    out.sampled = true;
    return out;
  }
  if (auto it = match(p.expired); it != p.expired.end()) {
    const MonoTime sent = it->sent;
    p.expired.erase(it);
    push_rtt_sample(p, since(sent, now), now);
    p.consecutive_losses = 0;
    p.state = domain::PathState::Up;
  }
  reselect(out);
  return out;
}

PathSwitch MultipathState::record_probe_ack(std::uint16_t path, Duration rtt, MonoTime now) {
  PathSwitch out;
  if (path >= 2 || paths_[path].state == domain::PathState::Draining) return out;
  auto& p = paths_[path];
  push_rtt_sample(p, rtt, now);
  p.probes_sent += 1;
  p.probes_acked += 1;
  p.consecutive_losses = 0;
  p.state = domain::PathState::Up;
  p.outcomes.push_back(ProbeOutcome::Delivered);
  while (p.outcomes.size() > window_len()) p.outcomes.pop_front();
  evaluate(now, out);
  return out;
}

PathSwitch MultipathState::record_probe_loss(std::uint16_t path, MonoTime now) {
  PathSwitch out;
  if (path >= 2 || paths_[path].state == domain::PathState::Draining) return out;
  auto& p = paths_[path];
  p.probes_sent += 1;
  count_loss(p);
  p.outcomes.push_back(ProbeOutcome::Lost);
  while (p.outcomes.size() > window_len()) p.outcomes.pop_front();
  evaluate(now, out);
  return out;
}

PathSwitch MultipathState::tick_multipath(MonoTime now) {
  PathSwitch out;
  if (!last_tick_) {
    last_tick_ = now;
  } else {
    const double dt = std::chrono::duration<double>(since(*last_tick_, now)).count();
    if (dt >= 0.001) {
      logical_rate_bps_ +=
          0.25 * (static_cast<double>(logical_bytes - prev_logical_bytes_) * 8.0 / dt - logical_rate_bps_);
      wire_rate_bps_ += 0.25 * (static_cast<double>(wire_bytes - prev_wire_bytes_) * 8.0 / dt - wire_rate_bps_);
      prev_logical_bytes_ = logical_bytes;
      prev_wire_bytes_ = wire_bytes;
      last_tick_ = now;
    }
  }
  for (std::uint16_t i = 0; i < 2; ++i) {
    auto& p = paths_[i];
    const Duration timeout = probe_timeout(p);
    while (!p.outstanding.empty() && since(p.outstanding.front().sent, now) >= timeout) {
      const ProbeRecord r = p.outstanding.front();
      p.outstanding.pop_front();
      p.expired.push_back(r);
      if (p.expired.size() > kMaxExpiredProbes) p.expired.pop_front();
      count_loss(p);
      record_path_outcome(p.path_id, r.sequence, ProbeOutcome::Lost);
    }
  }
  evaluate(now, out);
  return out;
}

PathSwitch MultipathState::mark_path_draining(std::uint16_t path) {
  PathSwitch out;
  if (path >= 2) return out;
  if (path == active_ && !usable(1 - path)) return out;
  auto& p = paths_[path];
  p.state = domain::PathState::Draining;
  p.outstanding.clear();
  p.expired.clear();
  joint_pending_.clear();
  reselect(out);
  return out;
}

void MultipathState::restart_path(std::uint16_t path) {
  if (path >= 2) return;
  auto& p = paths_[path];
  p.outstanding.clear();
  p.expired.clear();
  p.consecutive_losses = 0;
  if (p.state != domain::PathState::Draining) p.state = domain::PathState::Unknown;
}

PathSwitch MultipathState::set_path_up(std::uint16_t path, bool up) {
  PathSwitch out;
  if (path >= 2) return out;
  auto& p = paths_[path];
  const bool changed = p.physically_up != up;
  p.physically_up = up;
  if (!up) p.state = domain::PathState::Down;
  if (changed) reselect(out);
  return out;
}

MultipathDecision MultipathState::redundancy_active() const noexcept {
  auto open = [](const MultipathPath& p) {
    return p.physically_up && p.state != domain::PathState::Down && p.state != domain::PathState::Draining;
  };
  const bool both = open(paths_[0]) && open(paths_[1]);
  const bool redundant = mode_ != domain::MultipathMode::Inhibited;
  bool dup = false;
  switch (config_.policy) {
    case domain::MultipathPolicy::LowestLatencyFirst:
      dup = both && redundant;
      break;
    case domain::MultipathPolicy::AdaptiveDuplication:
      dup = both && redundant && unstable_until_.has_value();
      break;
    case domain::MultipathPolicy::DisjointPhysicalDuplication: {
      const auto& a = paths_[0];
      const auto& b = paths_[1];
      bool disjoint;
      if (a.medium != b.medium && a.medium != domain::InterfaceMedium::Other &&
          b.medium != domain::InterfaceMedium::Other) {
        disjoint = true;
      } else {
        disjoint = !a.interface_name.empty() && !b.interface_name.empty() && a.interface_name != b.interface_name;
      }
      dup = both && redundant && disjoint;
      break;
    }
    case domain::MultipathPolicy::HotStandbyZeroRtt:
      dup = false;
      break;
  }
  const std::uint64_t a = active_;
  return a << 32 | (1 - a) << 16 | (dup ? 1u : 0u);
}

void MultipathState::register_probe(std::uint16_t path, std::uint64_t sequence, std::size_t frame_len, MonoTime now) {
  if (path >= 2) return;
  auto& p = paths_[path];
  p.outstanding.push_back({sequence, now});
  p.probes_sent += 1;
  p.tx_frames += 1;
  p.tx_bytes += frame_len;
  wire_bytes += frame_len;
}

void MultipathState::register_joint_round(std::uint64_t sequence, MonoTime now) {
  joint_pending_.push_back({sequence, ProbeOutcome::Pending, ProbeOutcome::Pending});
  pending_pair = ProbeRecord{sequence, now};
}

void MultipathState::drop_joint_round(std::uint64_t sequence) {
  std::erase_if(joint_pending_, [&](const JointRecord& r) { return r.sequence == sequence; });
}

domain::MultipathSnapshot MultipathState::summarize_outcome_window() const {
  domain::MultipathSnapshot s;
  s.mode = mode_;
  s.policy = config_.policy;
  if (inhibit_reason_ != InhibitCause::None) s.inhibit_reason = static_cast<domain::InhibitReason>(inhibit_reason_);
  s.active_path = active_;
  s.mode_transitions = mode_transitions_;
  s.failovers = failovers_;
  std::size_t l0 = 0, l1 = 0, both = 0;
  for (const auto& [a, b] : joint_window_) {
    l0 += a == ProbeOutcome::Lost;
    l1 += b == ProbeOutcome::Lost;
    both += a == ProbeOutcome::Lost && b == ProbeOutcome::Lost;
  }
  s.joint_loss_rate =
      joint_window_.empty() ? 0.0 : static_cast<double>(both) / static_cast<double>(joint_window_.size());
  const std::size_t worst = std::max(l0, l1);
  s.loss_correlation = worst == 0 ? 0.0 : static_cast<double>(both) / static_cast<double>(worst);
  s.logical_uplink_bps = logical_rate_bps_;
  s.wire_uplink_bps = wire_rate_bps_;
  for (const auto& p : paths_) {
    domain::PathStatsSnapshot ps;
    ps.path_id = p.path_id;
    ps.state = p.state;
    ps.interface_name = p.interface_name;
    ps.medium = p.medium;
    ps.is_physical_up = p.physically_up;
    ps.tx_frames = p.tx_frames;
    ps.tx_bytes = p.tx_bytes;
    ps.tx_errors = p.tx_errors;
    ps.rx_frames = p.rx_frames;
    ps.rx_first = p.rx_first;
    ps.rx_duplicates = p.rx_duplicates;
    ps.probes_sent = p.probes_sent;
    ps.probes_acked = p.probes_acked;
    ps.probes_lost = p.probes_lost;
    ps.loss_rate =
        p.outcomes.empty() ? 0.0 : static_cast<double>(lost_in(p.outcomes)) / static_cast<double>(p.outcomes.size());
    if (p.srtt) {
      ps.srtt_ms = to_ms(*p.srtt);
      ps.rttvar_ms = to_ms(p.rttvar);
    }
    if (!p.rtt_window.empty()) {
      Duration min = p.rtt_window.front().rtt;
      for (const auto& x : p.rtt_window) min = std::min(min, x.rtt);
      ps.min_rtt_ms = to_ms(min);
    }
    s.paths.push_back(std::move(ps));
  }
  return s;
}

}  // namespace tervik::multipath
