#pragma once
// The drivers of an automatic session's life. The start task asks for a plan, admits the planned paths into the
// session router and runs the supervisor in place; when the supervisor gives the session up it plans anew with
// the previous session id. The supervisor's driver runs the timers (the probe tick, the evaluation tick, the
// measurement round and the renewal timer) and performs what the sans-I/O core decides: renewals through the
// route-policy seam, in-band grant pushes, router promotions and slot changes, connection closes, status
// rebuilds. Both stop at their next wake-up once their stop flag is set.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/wakeup.hpp"
#include "control/plan.hpp"
#include "quic/relay_entry_source.hpp"
#include "routing/state.hpp"
#include "supervision/game_destinations.hpp"
#include "supervision/plan_retry.hpp"
#include "supervision/route_policy_api.hpp"
#include "supervision/route_status.hpp"
#include "supervision/session_router.hpp"
#include "supervision/session_supervisor.hpp"
#include "supervision/supervisor_probes.hpp"

namespace tervik::supervision {

/// The active routing state of the session, filled by the table sync.
struct RoutingStateSlotHolder {
  std::shared_ptr<const routing::ActiveRoutingState> state;
};

/// The session's second network interface, shared with whoever watches the interfaces; the supervisor moves the
/// secondary path when it changes.
class SecondaryBinding {
 public:
  /// Replaces the record when it differs; a change is seen by the supervisor's next pass.
  void update(std::optional<PathInterface> next) {
    std::lock_guard lock(mu_);
    if (next == value_) return;
    value_ = std::move(next);
    ++generation_;
  }
  [[nodiscard]] std::pair<std::optional<PathInterface>, std::uint64_t> read() const {
    std::lock_guard lock(mu_);
    return {value_, generation_};
  }

 private:
  mutable std::mutex mu_;
  std::optional<PathInterface> value_;
  std::uint64_t generation_ = 0;
};

/// The session's first-leg list as the supervisor last published it (refreshed on every evaluation tick); the
/// next plan request of the start task and the capture's re-armed sessions read it.
class FirstLegSlot {
 public:
  void publish(std::vector<routing::FirstLegSample> legs) {
    std::lock_guard lock(mu_);
    legs_ = std::move(legs);
  }
  [[nodiscard]] std::vector<routing::FirstLegSample> read() const {
    std::lock_guard lock(mu_);
    return legs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<routing::FirstLegSample> legs_;
};

/// Passes of the supervisor's loop and probe ticks among them: a loop that spins shows up as passes far beyond
/// the ticks.
struct SupervisorLoopCounts {
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::uint64_t> probe_ticks{0};
  std::atomic<std::uint64_t> direct_samples{0};  // direct probe results booked into the round
};

/// What the drivers of one session share. Hooks left empty fall back to the noted default.
struct SessionServices {
  RoutePolicyApi* api = nullptr;             // outlives the session
  quic::RelayEntrySource* relays = nullptr;  // client configurations and endpoints for admissions
  std::shared_ptr<SessionRouter> router;
  std::shared_ptr<SessionStatus> status;
  const Clock* clock = &SystemClock::instance();
  /// Stops both drivers at their next wake-up (a quarter second at most).
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  /// Whether game traffic runs through the session; default: the router has carried a datagram or binds a flow.
  std::function<bool()> game_traffic;
  /// The game's destinations as the datapath reports them: the busiest go into plan and renewal requests, a new
  /// public /24 asks for a destination renewal.
  std::shared_ptr<GameDestinations> destinations;
  /// The first legs a supervision starts its renewal requests with (and destinations when `destinations` is not
  /// set); default: the start task's first legs. Each evaluation tick then rebuilds the list from the paths'
  /// liveness samples.
  std::function<RenewContext()> renew_context;
  /// Where the supervisor publishes its first-leg list; may be empty.
  std::shared_ptr<FirstLegSlot> published_first_legs;
  /// Probing: the router's probe table and the queue its path tasks put matched answers in (wire
  /// RouterSetup::probes and on_probe_result to them). Without a table nothing is probed.
  ProbeSetup probing;
  /// The relay latency memory; the start task loads it from `memory_file` when none is given.
  std::shared_ptr<RelayEwmaTable> memory;
  /// The relay latency file; saved at each round end and when a supervision ends.
  std::optional<std::filesystem::path> memory_file;
  /// The second interface; the start task's `secondary_interface` is its first value when it is not given.
  std::shared_ptr<SecondaryBinding> secondary_binding;
  std::shared_ptr<SupervisorLoopCounts> loop_counts_for_test;
  /// Tests that move a hand clock notify it: the supervisor's loop then looks at the time at once instead of at
  /// the end of its nap.
  std::shared_ptr<Wakeup> clock_moved_for_test;
  /// Overrides the scores the switch decisions weigh (the direct path as relay 0); default: the windows' scores.
  std::function<std::vector<RelayScore>()> path_scores;
  /// The routing state in force (read for the status; the sync writes it).
  std::shared_ptr<RoutingStateSlotHolder> routing;
};

/// The connections the supervisor starts with, by ingress relay id.
struct SupervisedLinks {
  LinkPtr primary;
  std::vector<std::pair<std::uint32_t, LinkPtr>> backups;  // in the order of the core's backups
};

/// Runs the supervisor until it gives the session up (its end reason) or is stopped (nothing). Every path is
/// closed with "re-plan" on the way out; the router is left to the caller. `start_interface` is where the session
/// started; `secondary_failure` the status detail the start task hands over ("secondary_connect_failed").
[[nodiscard]] boost::asio::awaitable<std::optional<EndReason>> run_session_supervisor(
    SessionServices services, SessionSupervisor core, SupervisedLinks links, PathInterface start_interface,
    std::optional<std::string> secondary_failure = std::nullopt);

/// The start parameters of one automatic session.
struct SessionStartParams {
  std::string profile_id;
  std::uint64_t profile_version = 0;
  std::optional<std::string> region;
  std::string network_context;
  PathInterface primary_interface;
  std::optional<PathInterface> secondary_interface;
  std::optional<std::string> previous_session_id;
  std::vector<routing::FirstLegSample> first_legs;  // empty: the latency memory's first legs for the primary interface
  StartSettings start;
  SupervisorSettings supervisor;
};

/// The start task: plan, admit, sync, supervise, and plan again after every end reason, until stopped. Every
/// failure is a status and a retry; the task never gives the session up by itself.
[[nodiscard]] boost::asio::awaitable<void> run_session_start(SessionServices services, SessionStartParams params);

}  // namespace tervik::supervision
