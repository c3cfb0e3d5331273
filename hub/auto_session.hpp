#pragma once
// The automatic sessions capture starts for a routed game: each is a session router with its start task
// (plan, admit, supervise, plan again), reached by capture as a game session and by route status as a router.
// Closing one stops its drivers, takes the router's state and posts one close for the control-plane session it
// holds.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking_executor.hpp"
#include "common/task_group.hpp"
#include "common/wakeup.hpp"
#include "domain/multipath_policy.hpp"
#include "hub/route_profile_settings.hpp"
#include "hub/route_status.hpp"
#include "platform/adapter_list.hpp"
#include "platform/icmp_echo.hpp"
#include "intercept/session_seams.hpp"
#include "supervision/session_close.hpp"
#include "supervision/supervisor_driver.hpp"

namespace tervik::hub {

/// The adapter (name and medium) behind a local address or an interface index, as the inventory lists it.
using InterfaceLookup = std::function<supervision::PathInterface(std::uint32_t local_addr, std::uint32_t if_index)>;

/// What every automatic session of the service gets besides its game's parameters: the settings read once at start
/// and the process-wide kits its supervision uses.
struct AutoSessionKits {
  /// The router's dual-route mode until the route profile sets its own (TERVIK_DUAL_ROUTE).
  domain::DualRouteMode dual_route = domain::DualRouteMode::Adaptive;
  /// The relay latency memory: loaded at each session start, saved at each round end (TERVIK_RELAY_EWMA_PATH).
  std::optional<std::filesystem::path> memory_file;
  /// Direct-path ICMP probes: the echo and the threads it blocks on. Either absent: ICMP probes fail.
  std::shared_ptr<platform::IcmpEcho> icmp;
  std::shared_ptr<BlockingExecutor> blocking;
  /// Names the adapters the paths use; absent: paths carry only their index.
  InterfaceLookup find_interface;
  /// How far apart a stable path's probes go (TERVIK_STABLE_PROBE_INTERVAL_MS).
  std::chrono::milliseconds stable_probe_interval = supervision::kStableIntervalDefault;
  /// The per-interface probe gates the prewarms share: each probe asks its interface's gate first. Absent: no gate.
  std::shared_ptr<intercept::ProbeGateMaker> probe_gates;
  /// Where the router's path and pacing tasks run: the thread that watches the relays' sockets, so that a reply is
  /// read and handed to the game where it woke. Absent: the session's executor.
  boost::asio::any_io_executor packets;
};

/// The kits of the running system: the settings, the system's ICMP echo and the adapter inventory of `adapters`;
/// the routers' tasks run on `packets` when one is given.
[[nodiscard]] std::shared_ptr<const AutoSessionKits> system_auto_session_kits(
    const RouteProfileSettings& settings, std::shared_ptr<platform::AdapterSystem> adapters,
    std::shared_ptr<BlockingExecutor> blocking, std::shared_ptr<intercept::ProbeGateMaker> probe_gates = nullptr,
    boost::asio::any_io_executor packets = {});

/// The interface a session's paths bind to, from capture's handle: index and the default route's address when
/// the handle names the default route's interface, with the adapter's name and medium when `lookup` knows them.
[[nodiscard]] supervision::PathInterface path_interface_of(const intercept::SessionStartParams& params,
                                                           const intercept::InterfaceHandle* handle,
                                                           const InterfaceLookup& lookup = {});

/// Passes every call on and tells `on_plan` the session id of each plan it hands back.
class SessionIdKeepingApi final : public supervision::RoutePolicyApi {
 public:
  SessionIdKeepingApi(std::shared_ptr<supervision::RoutePolicyApi> inner,
                      std::function<void(const std::string&)> on_plan)
      : inner_(std::move(inner)), on_plan_(std::move(on_plan)) {}
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3 request) override;
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3 request) override;
  boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string session_id) override;
  boost::asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3 request) override;
  boost::asio::awaitable<void> sync_table(control::RoutingStateSink& sink, control::RoutingStateSlot& slot,
                                          std::optional<control::RoutingTableRef> reference) override;

 private:
  std::shared_ptr<supervision::RoutePolicyApi> inner_;
  std::function<void(const std::string&)> on_plan_;
};

class AutoSession;

/// Where automatic sessions run their closes: a task group their owner stops before the runtime goes, so that no
/// close request in flight resumes on a destroyed runtime. Capture posts its closes, so at stop some may not have
/// run yet: stopping first closes every session still open itself. All members are safe to call from any thread.
class SessionCloses {
 public:
  explicit SessionCloses(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// Keeps `session` (while it lives) to be closed at stop; one started once stopping has begun is closed at once.
  void track(const std::shared_ptr<AutoSession>& session);
  /// Runs a close in the group. False, and the close never runs, once stopping has begun.
  bool spawn(boost::asio::awaitable<void> close);
  /// Held by a session's start task while it lives. A start task may sit in a request on a blocking thread,
  /// which ignores cancellation and resumes the task on the runtime when it ends: stop waits for every start task
  /// to be gone, so none resumes on a runtime that is going away.
  [[nodiscard]] std::shared_ptr<void> start_token();
  /// Closes the sessions still open, waits for every close and every start task up to `limit`, then cancels the
  /// closes that still run and waits for them to end. Closes asked for afterwards are dropped.
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration limit);
  /// Closes running.
  [[nodiscard]] std::size_t running() const { return group_.size(); }
  /// Start tasks still alive.
  [[nodiscard]] std::size_t starts_running() const { return starts_->alive.load(); }

 private:
  struct StartTasks {
    std::atomic<std::size_t> alive{0};
    Wakeup ended;
  };
  static boost::asio::awaitable<bool> wait_starts_ended(std::shared_ptr<StartTasks> starts);

  boost::asio::any_io_executor executor_;
  TaskGroup group_;
  std::shared_ptr<StartTasks> starts_ = std::make_shared<StartTasks>();
  std::mutex mu_;
  std::vector<std::weak_ptr<AutoSession>> sessions_;  // guarded by mu_
  bool swept_ = false;                                // guarded by mu_; sessions started later close at once
  bool refusing_ = false;                             // guarded by mu_
};

class AutoSession final : public intercept::GameSession, public RoutedGame {
 public:
  /// Starts the session's router and its start task on `executor`; its close runs in `closes`.
  AutoSession(boost::asio::any_io_executor executor, std::shared_ptr<supervision::RoutePolicyApi> api,
              std::shared_ptr<quic::RelayEntrySource> relays, const intercept::SessionStartParams& params,
              supervision::PathInterface primary, std::optional<supervision::PathInterface> secondary,
              std::shared_ptr<SessionCloses> closes, std::shared_ptr<const AutoSessionKits> kits);
  ~AutoSession() override;

  // intercept::GameSession
  [[nodiscard]] std::optional<std::string> label() const override;
  /// The supervisor's last first-leg list, else the legs the session started with.
  [[nodiscard]] std::vector<routing::FirstLegSample> first_legs() const override;
  [[nodiscard]] bool has_current_session() const override;
  void mark_taken_over() override { taken_over_.store(true); }
  /// Moves the second path to the chosen interface (none: the session's own interface).
  void update_binding(const std::optional<intercept::PathChoice>& choice,
                      std::unique_ptr<intercept::InterfaceHandle> secondary) override;
  /// Stops the session and posts its one close in the session closes; once they are stopped the close request is
  /// dropped, and the session is still stopped and its router's state taken.
  void close() override;
  [[nodiscard]] std::unique_ptr<intercept::FlowSinkFactory> flow_sinks() override;

  // RoutedGame
  void set_destination_classes(std::shared_ptr<const routing::DestinationClassIndex> index) override;
  void set_exit_scope(const ipc::ExitScope& scope) override;
  void set_redundancy_mode(domain::MultipathPolicy policy) override;
  [[nodiscard]] supervision::RouteStatus route_report() const override;
  [[nodiscard]] std::optional<SessionPaths> session_paths() const override;

  /// The router's counters and first-wait figures now.
  [[nodiscard]] supervision::RouterCountersSnapshot router_counters() const {
    return router_->snapshot_router_counters();
  }

  /// The interface the second path is to use now; none for the session's own.
  [[nodiscard]] std::optional<supervision::PathInterface> secondary_interface() const {
    return secondary_->read().first;
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<supervision::SessionIdSlot> session_id_ = std::make_shared<supervision::SessionIdSlot>();
  struct Label {
    std::mutex mu;
    std::optional<std::string> id;
  };
  std::shared_ptr<Label> label_ = std::make_shared<Label>();
  std::shared_ptr<supervision::RoutePolicyApi> api_;
  std::shared_ptr<quic::RelayEntrySource> relays_;
  std::shared_ptr<supervision::SessionRouter> router_;
  supervision::PathInterface primary_;  // the adapter the session was started on
  std::shared_ptr<supervision::TaskGuard> pacing_;
  std::shared_ptr<supervision::SessionStatus> status_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<supervision::SecondaryBinding> secondary_ = std::make_shared<supervision::SecondaryBinding>();
  std::shared_ptr<SessionCloses> closes_;
  std::shared_ptr<const AutoSessionKits> kits_;
  std::shared_ptr<supervision::GameDestinations> destinations_ = std::make_shared<supervision::GameDestinations>();
  std::shared_ptr<supervision::FirstLegSlot> published_legs_ = std::make_shared<supervision::FirstLegSlot>();
  supervision::TaskHandle task_;
  std::vector<routing::FirstLegSample> first_legs_;
  std::atomic<bool> taken_over_{false};
  std::atomic<bool> closed_{false};
};

/// The session factory of one game: every session goes through the game's control-plane client, gets `kits` and
/// closes in `closes`.
class AutoSessionFactory final : public intercept::SessionFactory {
 public:
  AutoSessionFactory(boost::asio::any_io_executor executor, std::shared_ptr<supervision::RoutePolicyApi> api,
                     std::shared_ptr<quic::RelayEntrySource> relays, std::shared_ptr<SessionCloses> closes,
                     std::shared_ptr<const AutoSessionKits> kits = std::make_shared<const AutoSessionKits>())
      : executor_(std::move(executor)),
        api_(std::move(api)),
        relays_(std::move(relays)),
        closes_(std::move(closes)),
        kits_(std::move(kits)) {}
  [[nodiscard]] intercept::SessionHandle start_session(const intercept::SessionStartParams& params,
                                                       std::unique_ptr<intercept::InterfaceHandle> primary,
                                                       std::unique_ptr<intercept::InterfaceHandle> secondary) override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<supervision::RoutePolicyApi> api_;
  std::shared_ptr<quic::RelayEntrySource> relays_;
  std::shared_ptr<SessionCloses> closes_;
  std::shared_ptr<const AutoSessionKits> kits_;
};

}  // namespace tervik::hub
