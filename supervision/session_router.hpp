#pragma once
// The session router of an automatic session: up to three relay paths in slots (primary, secondary, standby), the
// two-path multipath state, the flow table of the game's flows and what their routes depend on, the counters.
//
// Owns: the path slots and their receive tasks, the multipath state, the flow table (and through it each flow's
// held or retained datagrams and its way back to the datapath), the route inputs, the counters.
// Lock order: the slots lock first; under it at most one of a slot's liveness mutex, the multipath lock or the
// flow lock; under the flow lock only the first-wait lock. The decision-cache, routing-state, class-index,
// exit-scope, policy and baseline locks are taken with no other router lock held. Datapath threads take only the
// flow lock and atomics (and the slots read lock inside the route decision, with the flow lock released).
// Sends under the flow lock never wait: a full send buffer or a stale datagram comes back at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/siphash.hpp"
#include "common/task_group.hpp"
#include "common/wakeup.hpp"
#include "domain/dual_route.hpp"
#include "intercept/flow_sink.hpp"
#include "ipc/session_stats.hpp"
#include "ipc/values.hpp"
#include "multipath/state.hpp"
#include "quic/liveness.hpp"
#include "routing/dest_class.hpp"
#include "routing/route_policy_records.hpp"
#include "routing/state.hpp"
#include "supervision/router_records.hpp"
#include "supervision/task_handle.hpp"

namespace tervik::supervision {

namespace asio = boost::asio;
/// The multipath state's home.
namespace mp = ::tervik::multipath;

/// One filled path slot. Moved between slots whole (by pointer), so its flags and liveness travel with it.
struct PathSlot {
  std::vector<EgressPair> egress_pairs;
  LinkPtr link;
  TaskHandle task;  // the path's receive task
  std::uint32_t path_id = 0;
  std::uint32_t egress_id = 0;
  std::mutex liveness_mu;
  std::uint64_t rx_datagrams_seen = 0;  // liveness_mu
  MonoTime rx_progress_at{};            // liveness_mu
  std::atomic<std::uint32_t> first_leg_tenths{0};
  std::atomic<std::uint8_t> not_fresh{0};
  std::atomic<std::uint8_t> draining{0};

  /// True when the slot reaches egress `e` (its own egress, or through a pair); `kind` gets 0 or the pair's kind.
  [[nodiscard]] bool reaches(std::uint32_t e, std::uint8_t& kind) const noexcept;
  [[nodiscard]] bool open() const;
};
using SlotPtr = std::unique_ptr<PathSlot>;

enum class SlotIndex : std::uint8_t { Primary = 0, Secondary = 1, Standby = 2 };

struct ClearResult {
  bool cleared = false;
  std::uint32_t path_id = 0;
};

/// A path's liveness as the liveness check judges it.
using PathLiveness = quic::LivenessState;

/// Fresh, suspect or lost after `silence`: 0.5 s and 0.8 s, or 1.5 s and 2.5 s for a link admitted as standby.
[[nodiscard]] PathLiveness judge_path_silence(std::chrono::nanoseconds silence, std::uint8_t role) noexcept;

/// What creation needs.
struct RouterSetup {
  asio::any_io_executor executor;  // path receive tasks, draining closers and the pacing task run here
  const Clock* clock = &SystemClock::instance();
  domain::DualRouteMode dual_route = domain::DualRouteMode::Adaptive;
  mp::MultipathTuning tuning{};
  /// Outstanding liveness probes of the session and where their answers go (the supervisor); may be empty.
  std::shared_ptr<quic::OutstandingProbes> probes;
  std::function<void(std::uint32_t path_id, const quic::ProbeResult&)> on_probe_result;
};

/// The cached route of one flow sink.
struct SinkRouteCache {
  std::uint64_t generation = 0;
  std::optional<RouteTarget> primary;
  std::optional<RouteTarget> second;
  void forget() noexcept {
    generation = 0;
    primary.reset();
    second.reset();
  }
};

/// A flow sink over the router: the datapath's handle of one flow.
class RouterFlowSink;

class SessionRouter : public std::enable_shared_from_this<SessionRouter> {
 public:
  // Hold limits of a new flow's first datagrams, and timing rules of the paths.
  static constexpr std::chrono::milliseconds kHoldBudget{30};
  static constexpr std::size_t kMaxHeldDatagrams = 16;
  static constexpr std::uint64_t kMaxHeldBytes = 16'384;
  static constexpr std::size_t kMaxRetained = 16;
  static constexpr std::uint8_t kOpenHeaders = 3;
  static constexpr std::size_t kMaxFirstWaitSamples = 8192;
  static constexpr std::chrono::seconds kDecisionLifetime{600};
  static constexpr std::chrono::milliseconds kDrainCloseDelay{500};
  static constexpr std::chrono::milliseconds kHoldOffAfterSilence{2500};
  static constexpr std::chrono::seconds kPingIdle{10}, kFlowIdle{30};

  /// Use create_session_router.
  explicit SessionRouter(RouterSetup setup);
  ~SessionRouter();
  SessionRouter(const SessionRouter&) = delete;
  SessionRouter& operator=(const SessionRouter&) = delete;

  [[nodiscard]] const Clock& clock() const noexcept { return *clock_; }
  [[nodiscard]] std::uint64_t route_generation() const noexcept { return generation_.load(); }
  [[nodiscard]] RouterCounters& counters() noexcept { return counters_; }
  [[nodiscard]] std::uint16_t relay_flow_budget() const noexcept { return flow_budget_.load(); }

  // ---- Paths (slots) -------------------------------------------------------------------------------------------
  /// Fills the primary slot, replacing what was there; sets the relay flow budget from the link's reply and flushes
  /// the flows holding their first datagrams onto the new path.
  void install_primary_slot(std::uint32_t path_id, std::uint32_t egress_id, std::vector<EgressPair> pairs,
                            LinkPtr link);
  void install_secondary_slot(std::uint32_t path_id, std::uint32_t egress_id, std::vector<EgressPair> pairs,
                              LinkPtr link);
  void install_standby_slot(std::uint32_t path_id, std::uint32_t egress_id, std::vector<EgressPair> pairs,
                            LinkPtr link);
  /// Empties a slot (aborting its task); clearing the primary refills it from the secondary or standby.
  ClearResult clear_primary_slot();
  ClearResult clear_secondary_slot();
  ClearResult clear_standby_slot();
  /// Moves an open secondary up when the primary is empty or shares its egress; the old primary, still open,
  /// becomes the secondary.
  ClearResult promote_secondary_slot();
  /// Empties every slot; bound flows go NoPath.
  void close_router_state();
  /// Replaces the egress pairs of every filled slot of this path id.
  void visit_plan_paths(std::uint32_t path_id, const std::vector<EgressPair>& pairs);
  /// Stores round(ms × 10) in every filled slot of this path id; ignored when not finite or negative.
  void set_path_first_leg(std::uint32_t path_id, double ms);
  /// Path id and egress id of a slot, when filled.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> slot_ids(SlotIndex i) const;
  [[nodiscard]] LinkPtr slot_link(SlotIndex i) const;
  [[nodiscard]] bool slot_draining(SlotIndex i) const;
  [[nodiscard]] bool slot_not_fresh(SlotIndex i) const;
  /// First-leg RTT of a slot in tenths of a millisecond (0 when empty or unknown).
  [[nodiscard]] std::uint32_t slot_first_leg_tenths(SlotIndex i) const;
  [[nodiscard]] std::vector<EgressPair> slot_egress_pairs(SlotIndex i) const;

  // ---- Multipath ----------------------------------------------------------------------------------------------
  [[nodiscard]] domain::DualRouteMode get_redundancy_mode() const;
  void set_redundancy_mode(domain::MultipathPolicy policy);
  void apply_path_event(std::uint16_t path_index, std::chrono::nanoseconds rtt);
  void apply_path_update(std::uint16_t path_index);
  /// Records the interface of multipath path 0 or 1 (its label and medium); other indexes are ignored.
  void set_path_interface(std::uint16_t path_index, std::string label, domain::InterfaceMedium medium);
  /// Runs f(MultipathState&) under the multipath lock (status and tests).
  template <class F>
  auto with_multipath(F&& f) {
    std::lock_guard lock(mp_mu_);
    return f(multipath_);
  }

  // ---- Route inputs -------------------------------------------------------------------------------------------
  void replace_router_handles(std::shared_ptr<const routing::ActiveRoutingState> state);
  void set_class_index(std::shared_ptr<const routing::DestinationClassIndex> index);
  [[nodiscard]] ipc::ExitScope get_exit_scope() const;
  void set_exit_scope(ipc::ExitScope scope);
  void set_destination_policy(DestinationPolicy policy);
  void set_egress_preference(std::uint8_t preference);

  // ---- Route decision -----------------------------------------------------------------------------------------
  /// The session route: the primary, with the secondary as second target while duplicating (or while the primary
  /// looks suspect); replaces a dead primary first.
  [[nodiscard]] FlowRouteDecision refresh_path_state();
  /// Targets reaching egress `e` over the slots; with `exact`, a standby of that path id is preferred.
  [[nodiscard]] FlowRouteDecision route_for_egress(std::uint32_t e, bool exact, std::uint32_t path_id);
  /// The route of one flow: its pinned egress, the session route, or the best exit for its destination.
  [[nodiscard]] FlowRouteDecision decide_flow_route(bool pinned, std::uint32_t pinned_egress,
                                                    domain::DestinationClass dest_class,
                                                    const std::optional<std::string>& label, bool follow_session);

  // ---- Liveness and draining ----------------------------------------------------------------------------------
  /// The liveness check: fresh, suspect or lost per open path from the silence since its connection last received
  /// anything; closes lost paths ("liveness_timeout"). Gives when it must run next: 100 ms on while any open path is
  /// not fresh (to see it recover or get worse), else the moment the first fresh path would turn suspect if it heard
  /// nothing more; none without an open path (placing a path wakes the pacing task).
  std::optional<MonoTime> check_path_liveness(MonoTime now);
  /// After a check that gave `due` (none: nothing to look at): a read of the packets of the path that check waits
  /// for, from kLivenessNudgeLead before `due` on, wakes the pacing task to look again. A path kept alive is heard
  /// once a keep-alive interval, each time shortly before the check it would meet: the check moves on with that
  /// read instead of waking the packet thread by itself a moment before the next keep-alive. The read moves that
  /// path's own deadline, so its reads wake the task at most once a lead; other paths' reads and a check that runs
  /// every 100 ms anyway (a path not fresh) wake nothing.
  void arm_liveness_nudge(std::optional<MonoTime> due) noexcept;
  /// The connection `conn` (identity only) read packets (its heard hook): true when that woke the pacing task.
  bool note_path_heard(const void* conn) noexcept;
  static constexpr std::chrono::nanoseconds kLivenessNudgeLead{std::chrono::milliseconds(250)};
  /// A relay announced draining on this path.
  void handle_peer_draining(std::uint32_t path_id);
  [[nodiscard]] bool all_paths_silent() const noexcept { return all_silent_.load() != 0; }

  // ---- Flows --------------------------------------------------------------------------------------------------
  /// Opens a flow and its sink. `pacing` is the pacing task's guard, kept by the sink.
  [[nodiscard]] std::unique_ptr<RouterFlowSink> open_flow_sink(const intercept::FlowKey& key,
                                                               intercept::ReplyPath injector,
                                                               std::shared_ptr<TaskGuard> pacing);
  /// One outbound datagram of a flow (the sink's operation).
  [[nodiscard]] bool route_flow_packet(SinkRouteCache& cache, std::uint32_t flow_id, ByteSpan datagram);
  /// True exactly when the flow exists and is Failsafe.
  [[nodiscard]] bool flow_is_direct(std::uint32_t flow_id);
  /// The sink was dropped: removes the entry and tells the paths that carried a bound flow.
  void drop_flow(std::uint32_t flow_id);
  /// Copies of a flow's state for status and tests.
  [[nodiscard]] std::optional<FlowRouteState> flow_state(std::uint32_t flow_id);
  /// Runs f(const FlowEntry*) under the flow lock (nullptr when gone); for status and tests.
  template <class F>
  auto inspect_flow(std::uint32_t flow_id, F&& f) {
    std::lock_guard lock(flows_mu_);
    auto it = flows_.find(flow_id);
    return f(it == flows_.end() ? nullptr : &it->second);
  }

  // ---- Upkeep (the pacing task's steps) -----------------------------------------------------------------------
  /// Once a second: halves activity scores and unbinds idle bound flows. Returns how many were unbound.
  std::size_t sweep_idle_flows(MonoTime now);
  /// Releases every hold whose 30 ms budget has passed (direct, "first_packet_budget"); gives the earliest
  /// remaining hold deadline.
  std::optional<MonoTime> sweep_holds(MonoTime now);
  /// Once a second: refreshes the links' datagram sizes, folds the pending path counters in and ticks the
  /// multipath state.
  void tick_paths(MonoTime now);
  /// Handles one message received on a path (the receive task's step).
  void on_path_message(std::uint32_t path_id, const quic::SessionDatagram& message, MonoTime received);
  /// The pacing task's wake-up: a flow starts holding, or a path was placed in a slot or moved to another.
  [[nodiscard]] Wakeup& pacing_wakeup() noexcept { return pacing_wakeup_; }
  /// Passes of the pacing task's loop so far; a spinning loop shows up here.
  [[nodiscard]] std::uint64_t pacing_passes_for_test() const noexcept { return pacing_passes_.load(); }
  void count_pacing_pass() noexcept { pacing_passes_.fetch_add(1, std::memory_order_relaxed); }

  // ---- Reports -------------------------------------------------------------------------------------------------
  [[nodiscard]] std::uint64_t count_router_flows();
  [[nodiscard]] RouterCountersSnapshot snapshot_router_counters();
  [[nodiscard]] domain::MultipathSnapshot snapshot_multipath();
  [[nodiscard]] routing::ProductTelemetry take_product_telemetry();
  [[nodiscard]] std::vector<routing::DestinationSample> take_destination_stats(
      std::chrono::nanoseconds interval, const std::unordered_map<std::uint32_t, std::uint32_t>& relay_processing_us);

  // Pending per-path counters: per multipath index 0 and 1, then the logical bytes.
  struct PendingPathCounters {
    std::atomic<std::uint64_t> tx_frames{0}, tx_bytes{0}, tx_errors{0}, rx_first{0}, rx_duplicates{0};
  };

 private:
  friend class RouterFlowSink;
  using SlotArray = std::array<SlotPtr, 3>;

  // Slots (slots_mu_ held by the caller where the name ends in _locked).
  void install_slot(SlotIndex i, std::uint32_t path_id, std::uint32_t egress_id, std::vector<EgressPair> pairs,
                    LinkPtr link);
  void flush_holding_flows(const RouteTarget& new_primary);
  void set_budget_from(const RelayLink& link) noexcept;
  [[nodiscard]] TaskHandle spawn_path_task(std::uint32_t path_id, const LinkPtr& link);
  bool update_router_path_locked(bool primary_removed, std::uint32_t removed_egress);
  [[nodiscard]] FlowRouteDecision session_route_locked();
  // Both paths reach the flow's egress: the multipath decision picks one or both, a primary not fresh duplicates.
  [[nodiscard]] FlowRouteDecision pair_route_locked(const PathSlot& primary, RouteTarget a, RouteTarget b);
  [[nodiscard]] FlowRouteDecision route_for_egress_locked(std::uint32_t e, bool exact, std::uint32_t path_id);
  void all_bound_to_no_path();
  [[nodiscard]] bool bound_flows_reach(const PathSlot& s);
  void close_later(SlotPtr slot, bool delayed);
  void bump_generation() noexcept { generation_.fetch_add(1); }
  /// A path was placed in a slot or moved to another: the liveness check, perhaps asleep until a later deadline, looks
  /// again (a new path's silence counts from its placement, and a primary is judged sooner than a standby).
  void paths_moved() noexcept { pacing_wakeup_.notify(); }

  // Flows (flows_mu_ held by the caller).
  bool send_bound_flow_datagram(const RouteTarget& primary, const RouteTarget* second, FlowEntry& e, ByteSpan d,
                                MonoTime captured, MonoTime now);
  bool bind_and_send_flow_datagram(const RouteTarget& primary, const RouteTarget* second, FlowEntry& e, ByteSpan d,
                                   MonoTime captured, MonoTime now);
  void scan_router_flows(const LinkPtr& link, bool protect, std::uint32_t protected_id, MonoTime now);
  void enter_flow_failsafe(FlowEntry& e, FailsafeReason reason, std::optional<ByteSpan> current = std::nullopt);
  void promote_step(FlowEntry& e, MonoTime now);
  /// Counts one send's result for its target; true when it was sent.
  bool count_send(const RouteTarget& t, bool primary, const std::expected<quic::SendOutcome, quic::QuicError>& r,
                  std::size_t len);
  void count_overlay(std::size_t len) noexcept;
  /// Folds the pending path and byte counters into the multipath state (mp_mu_ held by the caller).
  void drain_pending_counters_locked();

  const Clock* clock_;
  asio::any_io_executor executor_;
  TaskGroup delayed_closes_;  // close_later's waits: cut short (the path closed at once) when the router goes
  std::shared_ptr<quic::OutstandingProbes> probes_;
  std::function<void(std::uint32_t, const quic::ProbeResult&)> on_probe_result_;

  mutable std::shared_mutex slots_mu_;
  SlotArray slots_;

  mutable std::mutex mp_mu_;
  mp::MultipathState multipath_;
  std::array<PendingPathCounters, 2> pending_;
  std::atomic<std::uint64_t> pending_logical_bytes_{0};

  std::atomic<std::uint64_t> generation_{1};

  struct FlowIdHash {
    SipKey key{};
    [[nodiscard]] std::size_t operator()(std::uint32_t id) const noexcept;
  };
  std::mutex flows_mu_;
  std::unordered_map<std::uint32_t, FlowEntry, FlowIdHash> flows_;
  Wakeup pacing_wakeup_;

  std::mutex first_wait_mu_;
  std::vector<std::uint32_t> first_wait_;

  RouterCounters counters_;

  std::mutex hold_off_mu_;
  std::optional<MonoTime> hold_off_until_;

  mutable std::shared_mutex class_index_mu_;
  std::shared_ptr<const routing::DestinationClassIndex> class_index_;
  mutable std::shared_mutex routing_mu_;
  std::shared_ptr<const routing::ActiveRoutingState> routing_;
  mutable std::shared_mutex scope_mu_;
  ipc::ExitScope scope_;
  mutable std::shared_mutex policy_mu_;
  DestinationPolicy policy_;

  struct CachedDecision {
    std::uint32_t path_id = 0;
    std::uint32_t egress_id = 0;
    MonoTime decided{};
  };
  std::mutex cache_mu_;
  std::unordered_map<std::string, CachedDecision> decision_cache_;

  std::mutex baseline_mu_;
  std::array<std::uint64_t, 8> baseline_{};

  std::atomic<std::uint32_t> next_flow_id_{1};
  std::atomic<std::uint8_t> egress_preference_{0};
  std::atomic<std::uint16_t> flow_budget_{64};
  std::atomic<std::uint8_t> all_silent_{0};
  std::atomic<std::uint64_t> pacing_passes_{0};
  static constexpr std::int64_t kNoNudge = INT64_MAX;
  std::atomic<std::int64_t> liveness_nudge_at_{kNoNudge};  // MonoTime ticks; kNoNudge: disarmed
  std::atomic<const void*> liveness_watched_{nullptr};     // the connection the last check waits for, if one
};

class RouterFlowSink final : public intercept::FlowSink {
 public:
  RouterFlowSink(std::shared_ptr<SessionRouter> router, std::shared_ptr<TaskGuard> pacing, std::uint32_t flow_id)
      : router_(std::move(router)), pacing_(std::move(pacing)), flow_id_(flow_id) {}
  ~RouterFlowSink() override;
  [[nodiscard]] bool route_flow_packet(ByteSpan payload) override;
  [[nodiscard]] bool flow_is_direct() override;
  [[nodiscard]] std::uint32_t flow_id() const noexcept { return flow_id_; }

 private:
  std::shared_ptr<SessionRouter> router_;
  std::shared_ptr<TaskGuard> pacing_;
  SinkRouteCache cache_;
  std::uint32_t flow_id_;
};

/// The datapath's factory of one routed game process: every flow gets a sink on the session's router; the
/// destinations the datapath reports go to `on_destination` (the session's destination map).
class RouterSinkFactory final : public intercept::FlowSinkFactory {
 public:
  RouterSinkFactory(std::shared_ptr<SessionRouter> router, std::shared_ptr<TaskGuard> pacing,
                    std::function<void(const intercept::FlowKey&)> on_destination = {})
      : router_(std::move(router)), pacing_(std::move(pacing)), on_destination_(std::move(on_destination)) {}
  [[nodiscard]] std::unique_ptr<intercept::FlowSink> open_flow_sink(const intercept::FlowKey& key,
                                                                    intercept::ReplyPath reply_path) override {
    return router_->open_flow_sink(key, std::move(reply_path), pacing_);
  }
  void note_flow_destination(const intercept::FlowKey& key) override {
    if (on_destination_) on_destination_(key);
  }

 private:
  std::shared_ptr<SessionRouter> router_;
  std::shared_ptr<TaskGuard> pacing_;
  std::function<void(const intercept::FlowKey&)> on_destination_;
};

struct CreatedRouter {
  std::shared_ptr<SessionRouter> router;
  std::shared_ptr<TaskGuard> pacing;  // the pacing task; aborted when the last holder lets go
};

/// Creates a router and starts its pacing task on the setup's executor.
[[nodiscard]] CreatedRouter create_session_router(RouterSetup setup);

/// The pacing task: liveness when it is due, upkeep every second, and each hold released at its 30 ms deadline.
[[nodiscard]] asio::awaitable<void> run_pacing_task(std::shared_ptr<SessionRouter> router);
/// The receive task of one path: applies every message from the relay until the connection closes or the router
/// is gone.
[[nodiscard]] asio::awaitable<void> run_path_router(std::weak_ptr<SessionRouter> router, std::uint32_t path_id,
                                                    LinkPtr link);

/// Valid when auto; a continent or region name of 1 to 32 bytes of ASCII letters, digits, "-" and "_" taken as
/// given (untrimmed); a fixed pop other than 0.
[[nodiscard]] bool validate_exit_scope(const ipc::ExitScope& scope) noexcept;

}  // namespace tervik::supervision
