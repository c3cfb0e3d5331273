#pragma once
// The supervisor driver's probing: each probe tick runs one step of the probe schedule over the supervisor's
// current paths (liveness and measurement probes over the relay connections, measurement probes over the explore
// relay's own connection, direct-path probe tasks to the plan's probe target), books the answers, the silences and
// the direct results into the per-path windows and the relay latency memory, and tells the driver when a
// measurement round has ended. The windows follow the supervisor's path list: a promoted path keeps its window, a
// path that left drops its own.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/clock.hpp"
#include "common/task_group.hpp"
#include "intercept/capture_supervision.hpp"
#include "quic/liveness.hpp"
#include "supervision/direct_probe.hpp"
#include "supervision/explore_queue.hpp"
#include "supervision/measurement_round.hpp"
#include "supervision/path_samples.hpp"
#include "supervision/probe_schedule.hpp"
#include "supervision/relay_latency_memory.hpp"
#include "supervision/route_status.hpp"
#include "supervision/session_supervisor.hpp"

namespace tervik::supervision {

/// Results handed over from other tasks or threads (the router's path tasks, the direct-path probe tasks);
/// the supervisor takes them all on its next pass.
template <class T>
class ResultQueue {
 public:
  void push(T value) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
  }
  [[nodiscard]] std::deque<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mu_;
  std::deque<T> items_;
};
using ProbeResultQueue = ResultQueue<std::pair<std::uint32_t, quic::ProbeResult>>;

/// What probing needs besides the supervisor's records.
struct ProbeSetup {
  std::shared_ptr<quic::OutstandingProbes> table;  // the router's: its path tasks match the replies
  std::shared_ptr<ProbeResultQueue> results;       // where the router's path tasks put the matched replies
  DirectProbeKit direct;                           // the ICMP seam; UDP echo and TCP timing need nothing
  /// The interface check before every probe and direct-path probe task: the per-interface probe gates the
  /// service's prewarms share, so probes of all kinds keep one pace per interface. None: every probe may go.
  std::shared_ptr<intercept::ProbeGateMaker> interface_gates;
  std::chrono::milliseconds stable_interval{500};  // stable_probe_interval(env), read once at start-up
  /// The session's tag, sent in every probe it sends; drawn at random once per session when not given.
  std::optional<std::uint32_t> probe_tag;
};

/// The explore relay as probing sees it: its connection and the table its reply reader matches against.
struct ExploreProbing {
  std::uint32_t relay_id = 0;
  LinkPtr link;
  std::shared_ptr<quic::OutstandingProbes> table;
};

class SupervisorProbes {
 public:
  /// `memory` outlives this; `memory_file`, when given, receives the memory at each round end and at `finish`.
  SupervisorProbes(ProbeSetup setup, RelayEwmaTable& memory, std::optional<std::filesystem::path> memory_file,
                   const SessionSupervisor& core, MonoTime now, std::uint64_t now_ms, bool traffic_at_start);

  /// The windows follow the supervisor's current primary and backups (call after every change of them).
  void sync_paths(const SessionSupervisor& core);
  /// Books what arrived since the last pass: probe answers and direct-path results.
  /// Takes in the results that arrived; the number of direct probe results booked into the round.
  std::size_t drain(MonoTime now, std::uint64_t now_ms);
  /// One probe tick after the router-follow step. `link_of` gives a path's connection, `endpoints` the session's
  /// game endpoints (the first one picks the probe target). True when a measurement round ended on this tick:
  /// the caller then takes the round's decisions (scores()) and calls end_round.
  bool on_tick(MonoTime now, std::uint64_t now_ms, bool traffic, const SessionSupervisor& core,
               const std::function<LinkPtr(std::uint32_t)>& link_of, std::span<const SocketAddress> endpoints,
               const boost::asio::any_io_executor& executor);
  /// Ends the round: empties the windows' round samples and begins the next round at `now` unless the measurement
  /// cycle began it already (after connecting the next explore relay). The caller saves the latency memory
  /// (save_memory) unless the measurement cycle just did on this tick.
  void end_round(MonoTime now, std::uint64_t now_ms);
  /// Saves the latency memory to its file, if it has one.
  void save_memory(std::uint64_t now_ms);
  /// Saves the latency memory (the supervision ends).
  void finish(std::uint64_t now_ms);
  /// Whether the last tick probed in active mode, and whether it began a round because game traffic rose.
  [[nodiscard]] bool last_tick_active() const noexcept { return last_tick_active_; }
  [[nodiscard]] bool last_tick_began_round() const noexcept { return last_tick_began_round_; }

  /// The measurement upload's share of the windows: their round samples, taken out (take_round_windows).
  [[nodiscard]] RoundTake take_round() { return take_round_windows(windows_); }
  /// The explore relay that gets the schedule's explore measurement probes from now on, and whose answers the
  /// explore window books (none: no explore relay, no explore window). The probes still unanswered on the previous
  /// one are forgotten.
  void set_explore(std::optional<ExploreProbing> explore);
  [[nodiscard]] const std::optional<ExploreProbing>& explore() const noexcept { return explore_; }

  /// The scores of the relay paths (and of the direct path as relay 0 when the plan has a probe target), from the
  /// round samples when the plan has a probe target, else from the liveness samples.
  [[nodiscard]] std::vector<RelayScore> scores(const SessionSupervisor& core) const;
  [[nodiscard]] RelayPathFigures figures(std::uint32_t relay_id) const;
  [[nodiscard]] std::optional<double> direct_p50_ms() const;

  [[nodiscard]] const PathWindows& windows() const noexcept { return windows_; }
  [[nodiscard]] const ProbeSchedule& schedule() const noexcept { return schedule_; }
  [[nodiscard]] std::uint64_t rounds_ended() const noexcept { return rounds_ended_; }
  /// The session's one clock of rounds (the round length of the supervisor's settings): sample offsets count from
  /// its start, and the round end is due by it.
  [[nodiscard]] MeasurementRound& round() noexcept { return round_; }

 private:
  void send_probe(const ProbeOrder& order, MonoTime now, const SessionSupervisor& core,
                  const std::function<LinkPtr(std::uint32_t)>& link_of,
                  const std::optional<SelectedProbeTarget>& target, const boost::asio::any_io_executor& executor);
  void expire(MonoTime now, bool active);
  /// The interface check: a path on the session's interface, the explore path and the direct path ask the gate of
  /// the session's interface; a path on another interface (the second one) asks that interface's gate.
  [[nodiscard]] bool interface_allows(const ProbeOrder& order, const SessionSupervisor& core);

  ProbeSetup setup_;
  RelayEwmaTable& memory_;
  std::optional<std::filesystem::path> memory_file_;
  ProbeSchedule schedule_;
  ProbeTargetQueues queue_;  // the targeted probes' class among the supervisor's paced per-class queues
  ProbeLedger ledger_;
  PathWindows windows_;
  std::optional<ExploreProbing> explore_;
  MeasurementRound round_;
  std::shared_ptr<ResultQueue<DirectProbeResult>> direct_results_ = std::make_shared<ResultQueue<DirectProbeResult>>();
  TaskGroup direct_probes_;  // cancelled by finish() and when this goes; results land in direct_results_
  std::uint64_t rounds_ended_ = 0;
  std::uint32_t session_if_index_ = 0;  // the interface the session started on
  std::map<std::uint32_t, std::shared_ptr<intercept::ProbeGate>> gates_;
  bool last_tick_active_ = false;
  bool last_tick_began_round_ = false;
  std::vector<MultipathNote> notes_;  // for the router, applied by the driver

 public:
  /// Multipath notes booked since the last call, for the router.
  [[nodiscard]] std::vector<MultipathNote> take_notes() { return std::exchange(notes_, {}); }
};

}  // namespace tervik::supervision
