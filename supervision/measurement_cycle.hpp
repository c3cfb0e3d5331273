#pragma once
// The round end as the supervisor runs it after each active probe tick: when the round has run its length, upload
// the round's batch, save the relay latency memory, retire the explore relay ("explore done") and, unless the
// session is stable, connect the next one in turn; then begin the next round. The session's windows, probe target,
// latency memory and clock of rounds stay the supervisor's: it lends them through RoundSession.
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "control/plan.hpp"
#include "quic/relay_entry_source.hpp"
#include "supervision/explore_queue.hpp"
#include "supervision/measurement_round.hpp"
#include "supervision/route_policy_api.hpp"

namespace tervik::supervision {

class SessionRouter;

/// What a round end needs of the session that runs it.
class RoundSession {
 public:
  virtual ~RoundSession() = default;
  /// The probe target of the round, if the plan has one.
  [[nodiscard]] virtual std::optional<control::ProbeTargetV3> probe_target() = 0;
  /// The round's samples taken out of the session's windows (take_round_windows).
  [[nodiscard]] virtual RoundTake take_windows() = 0;
  /// Saves the relay latency memory when it has a file; a failure is the session's to ignore.
  virtual void save_latency_memory(std::uint64_t now_unix_ms) = 0;
  /// The session's one clock of rounds: the round end checks it, reads the round's start and begins the next round
  /// on it once the next explore relay is connected.
  [[nodiscard]] virtual MeasurementRound& round() = 0;
  /// True while the session probes at the stable pace (no exploring then).
  [[nodiscard]] virtual bool stable() const = 0;
  /// What choosing the next explore relay reads (destination, routing state, estimate inputs, now).
  [[nodiscard]] virtual ExploreContext explore_context() = 0;
  /// The explore relay changed: the session books that relay's answers in its explore window from now on (none:
  /// no explore relay). The candidate lives until the next change.
  virtual void explore_changed(const ExploreCandidate* now) = 0;
};

/// The rounds of one session and its explore relay. Runs on the supervisor's task.
class MeasurementCycle {
 public:
  struct Links {
    RoutePolicyApi& api;
    quic::RelayEntrySource& relays;
    SessionRouter& router;
    const Clock& clock;
  };
  MeasurementCycle(Links links, PathInterface interface, ProbeResultSink explore_results);
  ~MeasurementCycle();
  MeasurementCycle(const MeasurementCycle&) = delete;
  MeasurementCycle& operator=(const MeasurementCycle&) = delete;

  /// Connects the first explore relay unless one is connected (at start-up, and when game traffic resumes: the
  /// session has begun the round already).
  [[nodiscard]] boost::asio::awaitable<void> begin(control::SessionPlan& plan, RoundSession& session);
  /// After an active probe tick: nothing before the session's round is due; else the round end, with its outcome,
  /// and the next round begun on the session's clock.
  [[nodiscard]] boost::asio::awaitable<std::optional<RoundOutcome>> after_probe_tick(control::SessionPlan& plan,
                                                                                     RoundSession& session);

  /// The explore relay now connected, where the supervisor books its answers.
  [[nodiscard]] ExploreCandidate* explore() noexcept { return explore_ ? &*explore_ : nullptr; }
  /// Retires the explore relay, if any ("explore done"); at the session's end, on the supervisor's task (the
  /// destructor does the same wherever it runs).
  void stop_exploring();

 private:
  [[nodiscard]] boost::asio::awaitable<void> start_explore(const control::SessionPlan& plan, RoundSession& session);

  Links links_;
  PathInterface interface_;
  ProbeResultSink explore_results_;
  std::optional<ExploreCandidate> explore_;
  std::uint64_t explore_cursor_ = 0;
};

}  // namespace tervik::supervision
