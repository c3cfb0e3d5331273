#pragma once
// Two-path state of a game session: per path a round-trip estimate, a loss window, the probes in flight and
// the path's state; the active path; the redundancy policy that says when a datagram is also sent on the
// other path; the adaptive mode that stops duplication while it would not help; uplink rates; and the
// counters of the status report. No clock, no lock: the owner holds its lock and passes `now`.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "domain/interface_medium.hpp"
#include "domain/multipath_policy.hpp"
#include "domain/multipath_snapshot.hpp"
#include "multipath/tuning.hpp"

namespace tervik::multipath {

// The words the state shares with the sessions that publish it and the pipe that carries its report.
using domain::InhibitReason;
using domain::InterfaceMedium;
using domain::MultipathMode;
using domain::MultipathPolicy;
using domain::MultipathSnapshot;
using domain::PathState;
using domain::PathStatsSnapshot;

using Duration = std::chrono::nanoseconds;

enum class InhibitCause : std::uint8_t { CorrelatedLoss = 0, QueuingDelay = 1, UplinkSaturation = 2, None = 255 };
enum class ProbeOutcome : std::uint8_t { Delivered = 0, Lost = 1, Pending = 2 };

struct MultipathConfig {
  MultipathTuning tuning;
  domain::MultipathPolicy policy = domain::MultipathPolicy::LowestLatencyFirst;
};

struct ProbeRecord {
  std::uint64_t sequence = 0;
  MonoTime sent{};
};

struct MultipathPath {
  std::string interface_name;
  struct RttSample {
    MonoTime taken;
    Duration rtt;
  };
  std::deque<RttSample> rtt_window;
  std::deque<ProbeRecord> outstanding;
  std::deque<ProbeRecord> expired;  // at most kMaxExpiredProbes
  std::deque<ProbeOutcome> outcomes;
  Duration rttvar{0};
  std::optional<Duration> srtt;
  std::uint64_t tx_frames = 0, tx_bytes = 0, tx_errors = 0, rx_frames = 0, rx_first = 0, rx_duplicates = 0;
  std::uint64_t probes_sent = 0, probes_acked = 0, probes_lost = 0;
  std::uint32_t consecutive_losses = 0;
  std::uint16_t path_id = 0;
  bool physically_up = true;
  domain::PathState state = domain::PathState::Unknown;
  domain::InterfaceMedium medium = domain::InterfaceMedium::Other;
};

struct ActivePathChange {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  bool failover = false;  // the previous active path was unusable
};
struct ModeChange {
  domain::MultipathMode from = domain::MultipathMode::Redundant;
  domain::MultipathMode to = domain::MultipathMode::Redundant;
  InhibitCause cause = InhibitCause::None;
};
struct PathSwitch {
  std::optional<ActivePathChange> active;
  std::optional<ModeChange> mode;
  bool sampled = false;  // record_path_rtt: an RTT sample was taken
};

/// active << 32 | other << 16 | duplicate flag.
using MultipathDecision = std::uint64_t;
[[nodiscard]] constexpr std::uint16_t decision_active(MultipathDecision d) noexcept {
  return static_cast<std::uint16_t>(d >> 32);
}
[[nodiscard]] constexpr std::uint16_t decision_other(MultipathDecision d) noexcept {
  return static_cast<std::uint16_t>(d >> 16);
}
[[nodiscard]] constexpr bool decision_duplicate(MultipathDecision d) noexcept {
  return (d & 1) != 0;
}

class MultipathState {
 public:
  static constexpr std::size_t kMaxExpiredProbes = 64;

  explicit MultipathState(MultipathConfig config = {});

  /// The 8-byte payload of a pong as received (byte 0 path index, bytes 1..7 the 56-bit sequence).
  PathSwitch record_path_rtt(const std::array<std::uint8_t, 8>& payload, MonoTime now);
  PathSwitch record_probe_ack(std::uint16_t path, Duration rtt, MonoTime now);
  PathSwitch record_probe_loss(std::uint16_t path, MonoTime now);
  PathSwitch tick_multipath(MonoTime now);
  PathSwitch mark_path_draining(std::uint16_t path);
  PathSwitch set_path_up(std::uint16_t path, bool up);
  /// The path starts over on a new socket and keys: its state is unknown again, with no loss run and no probe
  /// outstanding (those of the old keys will never be answered). Its counters and samples stay.
  void restart_path(std::uint16_t path);
  [[nodiscard]] MultipathDecision redundancy_active() const noexcept;
  [[nodiscard]] domain::MultipathSnapshot summarize_outcome_window() const;

  /// The probing side registers a probe it sent on `path` (outstanding list and counters).
  void register_probe(std::uint16_t path, std::uint64_t sequence, std::size_t frame_len, MonoTime now);
  /// The probing side starts a round sent on both paths under one sequence.
  void register_joint_round(std::uint64_t sequence, MonoTime now);
  /// A round the probing side gave up on: its joint record is dropped.
  void drop_joint_round(std::uint64_t sequence);

  // Owner's adjustments when its paths move between slots (path indexes above 1 are ignored).
  /// Replaces the redundancy policy (the user changed the dual-route setting); the paths keep their history.
  void set_policy(domain::MultipathPolicy policy) noexcept { config_.policy = policy; }
  /// Makes `path` the active path (a new primary is always path 0).
  void set_active_path(std::uint16_t path) noexcept;
  /// Exchanges the two path records (the secondary became the primary) and renumbers them 0 and 1.
  void swap_path_records() noexcept;
  /// Returns a path record to its initial values, keeping its interface name, physically-up flag and medium.
  void reset_path_record(std::uint16_t path);

  [[nodiscard]] bool usable(std::uint16_t path) const noexcept;
  [[nodiscard]] MultipathPath& path(std::uint16_t i) { return paths_[i]; }
  [[nodiscard]] const MultipathPath& path(std::uint16_t i) const { return paths_[i]; }
  [[nodiscard]] std::uint16_t active_path() const noexcept { return active_; }
  [[nodiscard]] domain::MultipathMode mode() const noexcept { return mode_; }
  [[nodiscard]] InhibitCause inhibit_reason() const noexcept { return inhibit_reason_; }
  [[nodiscard]] std::uint64_t failovers() const noexcept { return failovers_; }
  [[nodiscard]] std::uint64_t mode_transitions() const noexcept { return mode_transitions_; }
  [[nodiscard]] Duration inhibit_hold_now() const noexcept { return inhibit_hold_now_; }
  [[nodiscard]] const MultipathConfig& config() const noexcept { return config_; }
  [[nodiscard]] std::size_t joint_pending_count() const noexcept { return joint_pending_.size(); }

  // Owner's bookkeeping.
  std::uint64_t logical_bytes = 0;
  std::uint64_t wire_bytes = 0;
  std::uint64_t next_probe_sequence = 0;  // 56 bits used
  std::optional<ProbeRecord> pending_pair;

 private:
  struct JointRecord {
    std::uint64_t sequence;
    ProbeOutcome o0;
    ProbeOutcome o1;
  };
  [[nodiscard]] std::optional<double> path_cost_ms(std::uint16_t p) const;
  [[nodiscard]] Duration probe_timeout(const MultipathPath& p) const;
  [[nodiscard]] InhibitCause inhibit_cause(double k) const;
  void push_rtt_sample(MultipathPath& p, Duration r, MonoTime now);
  void record_path_outcome(std::uint16_t path, std::uint64_t sequence, ProbeOutcome outcome);
  void count_loss(MultipathPath& p);
  void reselect(PathSwitch& out);
  void evaluate(MonoTime now, PathSwitch& out);
  [[nodiscard]] std::size_t window_len() const noexcept;

  MultipathConfig config_;
  std::array<MultipathPath, 2> paths_;
  std::deque<JointRecord> joint_pending_;
  std::deque<std::pair<ProbeOutcome, ProbeOutcome>> joint_window_;
  Duration inhibit_hold_now_;
  std::optional<MonoTime> inhibited_since_;
  std::optional<MonoTime> redundant_since_;
  std::optional<MonoTime> unstable_until_;
  std::uint64_t prev_logical_bytes_ = 0, prev_wire_bytes_ = 0;
  double logical_rate_bps_ = 0.0, wire_rate_bps_ = 0.0;
  std::optional<MonoTime> last_tick_;
  std::uint64_t mode_transitions_ = 0;
  std::uint64_t failovers_ = 0;
  std::uint16_t active_ = 0;
  domain::MultipathMode mode_ = domain::MultipathMode::Redundant;
  InhibitCause inhibit_reason_ = InhibitCause::None;
};

}  // namespace tervik::multipath
