#pragma once
// The supervisor's probe schedule: on every probe tick, which path gets which probe. Slow mode (no game traffic):
// one liveness probe every ninth tick, rotating over the primary and the backups. Active mode: one step of a
// nine-step table per tick (or per stable interval once the primary is steady), mixing liveness probes (targeted
// at relays whose latency just moved, else rotating), measurement probes and direct-path probe tasks.
//
// Sans-I/O: the supervisor passes `now` and what it knows of its paths in, and performs the returned order (the
// interface check, the send, the expiry scan, the round-end check). The paced queue of targeted relay ids is the
// supervisor's (shared with its measurement rounds) and reached through ProbeQueue.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/socket_address.hpp"
#include "control/plan.hpp"
#include "quic/liveness.hpp"
#include "supervision/path_samples.hpp"

namespace tervik::supervision {

inline constexpr std::chrono::nanoseconds kProbeTickInterval{224'500'000};
inline constexpr std::chrono::nanoseconds kScheduleStepInterval{222'223'000};
/// A probe unanswered this long is lost.
inline constexpr std::chrono::nanoseconds kProbeExpiry{1'500'000'000};
/// A relay gets targeted probes at most once per this long.
inline constexpr std::chrono::seconds kTargetedRegrant{10};
/// Extra liveness probes granted to a relay whose latency moved.
inline constexpr std::uint8_t kTargetedBudget = 4;
/// The queue class the targeted probes use.
inline constexpr std::uint8_t kTargetedProbeClass = 1;
/// Stable mode needs this long since the last primary switch.
inline constexpr std::chrono::seconds kStableAfterSwitch{30};
/// Stable mode needs the primary's jitter below this.
inline constexpr double kStableJitterMs = 2.0;
/// Slow mode probes every this many ticks.
inline constexpr std::uint64_t kSlowModeEvery = 9;
/// Recent samples kept per window before a slow-mode probe.
inline constexpr std::size_t kSlowModeRecentKept = 16;

/// The shortest and longest stable probe interval the setting allows, and its default.
inline constexpr std::chrono::milliseconds kStableIntervalMin{222};
inline constexpr std::chrono::milliseconds kStableIntervalMax{3000};
inline constexpr std::chrono::milliseconds kStableIntervalDefault{500};

/// The stable probe interval from TERVIK_STABLE_PROBE_INTERVAL_MS, read once at start-up: the trimmed value as an
/// unsigned decimal number of milliseconds (one leading "+" allowed), clamped to 222..3000; unset, not UTF-8, signed
/// "-", not a number or too long for 64 bits gives 500 ms.
[[nodiscard]] std::chrono::milliseconds stable_probe_interval(const Environment& env);

/// The paced queue of relay ids waiting for an extra probe (the supervisor's per-class probe queues).
class ProbeQueue {
 public:
  virtual ~ProbeQueue() = default;
  /// Queues the id in class `cls` unless it is already there or the class is full.
  virtual void enqueue(std::uint8_t cls, std::uint32_t path_id) = 0;
  /// The next id, or nothing when the previous pick was too recent or every class is empty.
  [[nodiscard]] virtual std::optional<std::uint32_t> next(MonoTime now) = 0;
};

/// A ProbeQueue over queues whose picks carry a `path_id` (the supervisor's per-class probe queues).
template <class Queues>
class ProbeQueueOver final : public ProbeQueue {
 public:
  explicit ProbeQueueOver(Queues& queues) : queues_(queues) {}
  void enqueue(std::uint8_t cls, std::uint32_t path_id) override { queues_.enqueue(cls, path_id); }
  [[nodiscard]] std::optional<std::uint32_t> next(MonoTime now) override {
    if (auto pick = queues_.next(now)) return pick->path_id;
    return std::nullopt;
  }

 private:
  Queues& queues_;
};

/// The nine steps, taken in turn.
enum class StepKind : std::uint8_t {
  RelayProbe,
  PrimaryMeasurement,
  BackupMeasurement,
  ExploreMeasurement,
  DirectProbe
};
struct ScheduleStep {
  StepKind kind = StepKind::RelayProbe;
  std::uint8_t arg = 0;  // BackupMeasurement: the admitted path's index (0-based)
};
inline constexpr std::array<ScheduleStep, 9> kProbeSchedule = {{{StepKind::RelayProbe, 0},
                                                                {StepKind::PrimaryMeasurement, 0},
                                                                {StepKind::RelayProbe, 0},
                                                                {StepKind::BackupMeasurement, 0},
                                                                {StepKind::RelayProbe, 0},
                                                                {StepKind::PrimaryMeasurement, 0},
                                                                {StepKind::ExploreMeasurement, 0},
                                                                {StepKind::BackupMeasurement, 1},
                                                                {StepKind::DirectProbe, 0}}};

/// The probe one tick asks for.
struct ProbeOrder {
  enum class Kind : std::uint8_t {
    Liveness,            // a liveness probe on `path`
    Measurement,         // a measurement probe on `path`
    ExploreMeasurement,  // a measurement probe on the explore path
    DirectProbe,         // start one direct-path probe task (the target is IPv4, the interface was checked)
  };
  Kind kind = Kind::Liveness;
  /// 0 the primary, k >= 1 the k-th admitted path in list order.
  std::size_t path = 0;
  friend bool operator==(const ProbeOrder&, const ProbeOrder&) = default;
};

/// What stable mode depends on, as the supervisor knows it.
struct StableInputs {
  bool round_ended = false;              // at least one measurement round has ended
  bool direct_has_round_sample = false;  // the direct window holds a round sample
  std::optional<MonoTime> last_switch;   // the last primary switch
  std::optional<PathScore> primary;      // the primary's score over its recent samples
};

/// What the supervisor knows when a probe tick comes.
struct TickInputs {
  MonoTime now{};
  bool game_traffic = false;
  std::uint32_t primary_id = 0;
  std::span<const std::uint32_t> admitted_ids;  // the admitted paths' ids in list order
  bool has_probe_target = false;
  bool explore_running = false;
  /// The probe target is IPv4 and the session's primary interface may be used now.
  bool direct_probe_possible = false;
  StableInputs stable;
};

/// What the supervisor does on this tick, in this order.
struct TickPlan {
  /// The traffic flag rose: clear every window's round samples, start a round now and, when no explore
  /// measurement runs, start one.
  bool new_round = false;
  bool active = false;              // active mode
  bool step_taken = false;          // active mode: a schedule step was due
  std::optional<std::size_t> step;  // the step's index in kProbeSchedule
  /// Slow mode: cut every window's recent samples to the newest 16 before sending (only when the interface check
  /// passes).
  bool cut_recent = false;
  /// The probe to send after the interface check (ProbeOrder::Kind::DirectProbe: the task to start).
  std::optional<ProbeOrder> probe;
  /// Then scan for probes sent more than 1.5 s ago: in active mode book each as lost, in slow mode only drop it.
  /// In active mode, an interface check that refuses `probe` ends the tick before this scan.
  bool expire = false;
  /// Then the round-end check (active mode; skipped like the scan).
  bool round_end_check = false;
};

/// The probe schedule's state. One per supervisor.
class ProbeSchedule {
 public:
  /// `traffic_at_start`: the game-traffic flag when the supervisor started (the first tick compares with it).
  ProbeSchedule(std::chrono::nanoseconds stable_interval, bool traffic_at_start, std::uint32_t probe_tag);

  /// One probe tick.
  [[nodiscard]] TickPlan on_tick(const TickInputs& in, ProbeQueue& queue);

  /// A relay's remembered latency changed significantly: unless it was granted targeted probes less than 10 s ago,
  /// grant it 4 and queue it. True when granted.
  bool on_latency_change(std::uint32_t relay_id, MonoTime now, ProbeQueue& queue);

  /// The key of the next probe: the session's probe tag and the next sequence number (the first is 1).
  [[nodiscard]] quic::ProbeKey next_probe_key() noexcept;

  [[nodiscard]] std::uint32_t probe_tag() const noexcept { return probe_tag_; }
  [[nodiscard]] std::uint64_t tick_counter() const noexcept { return ticks_; }
  [[nodiscard]] bool stable() const noexcept { return stable_; }
  [[nodiscard]] std::chrono::nanoseconds step_interval() const noexcept { return step_interval_; }
  [[nodiscard]] bool targeted_budget_left() const noexcept { return !budgets_.empty(); }

 private:
  [[nodiscard]] bool stable_conditions(const TickInputs& in) const;
  [[nodiscard]] ProbeOrder relay_probe(const TickInputs& in, ProbeQueue& queue);

  std::chrono::nanoseconds stable_interval_;
  std::chrono::nanoseconds step_interval_ = kScheduleStepInterval;
  bool previous_traffic_;
  bool stable_ = false;
  std::uint32_t probe_tag_;
  std::uint32_t sequence_ = 0;
  std::uint64_t ticks_ = 0;
  std::uint64_t rotation_ = 0;
  std::optional<MonoTime> last_step_;
  std::unordered_map<std::uint32_t, std::uint8_t> budgets_;
  std::unordered_map<std::uint32_t, MonoTime> last_targeted_;
};

/// The probe target of a step: the first of the plan's targets whose destination is the session's first game
/// endpoint, else the first target; nothing when the plan has none.
struct SelectedProbeTarget {
  std::size_t index = 0;
  control::ProbeTargetV3 target;
};
[[nodiscard]] std::optional<SelectedProbeTarget> select_probe_target(std::span<const SocketAddress> game_endpoints,
                                                                     std::span<const control::ProbeTargetV3> targets);

}  // namespace tervik::supervision
