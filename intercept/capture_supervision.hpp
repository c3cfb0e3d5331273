#pragma once
// Capture supervision: the one object through which the routing hub turns the games enabled for automatic routing
// into a running datapath, sessions kept armed for idle games, rebinding of routed sessions and prewarm starts.
//
// It owns the capture registry (shared with the datapath's game-process router) and the slot of the one running
// datapath. Lock order: the registry lock and the slot lock are never held together; the start lock serialises
// datapath starts and is never held with the registry lock. Every call into the layers above (session starts,
// closes, prewarm starts) returns at once; closes and prewarm starts are posted onto the registry's runtime.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "intercept/capture_registry.hpp"
#include "intercept/datapath.hpp"
#include "intercept/datapath_backend.hpp"
#include "intercept/flow_sink.hpp"
#include "platform/process_list.hpp"

namespace tervik::intercept {

/// The routing hub's view of the default IPv4 route.
class DefaultRouteSource {
 public:
  virtual ~DefaultRouteSource() = default;
  /// The route's {local address, interface index}; index 0 when there is none. May block briefly (a UDP connect,
  /// nothing sent): called only from passes and classifications, never per packet.
  [[nodiscard]] virtual RouteInterface default_route() = 0;
};

/// The process table questions of routing and pruning.
class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  /// Image path and start of `pid`; none when it is gone or may not be inspected.
  [[nodiscard]] virtual std::optional<platform::ProcessImage> image(std::uint32_t pid) = 0;
  /// The image path alone, for a question asked of every process; none as for image().
  [[nodiscard]] virtual std::optional<std::string> image_path(std::uint32_t pid) {
    auto found = image(pid);
    return found ? std::optional(std::move(found->path)) : std::nullopt;
  }
  /// True while the recorded process still runs under its pid (same start, same image path).
  [[nodiscard]] virtual bool still_running(const platform::ProcessImage& recorded) = 0;
  /// The command line's arguments; empty when it cannot be read.
  [[nodiscard]] virtual std::vector<std::string> arguments(std::uint32_t pid) = 0;
};

/// The system's process table.
[[nodiscard]] std::shared_ptr<ProcessInspector> system_process_inspector();

/// Splits a command line as the process query joins it: arguments separated by white space, double quotes
/// grouping, a backslash before a quote or backslash taking it literally.
[[nodiscard]] std::vector<std::string> split_command_line(std::string_view line);

/// Asked before every prewarm probe; paces probes per interface, whatever process or prewarm sends them.
class ProbeGate {
 public:
  virtual ~ProbeGate() = default;
  [[nodiscard]] virtual bool allow_probe() = 0;
};

class ProbeGateMaker {
 public:
  virtual ~ProbeGateMaker() = default;
  /// The gate of probes sent on `if_index` (0: the interface is unknown).
  [[nodiscard]] virtual std::shared_ptr<ProbeGate> gate_for_interface(std::uint32_t if_index) = 0;
};

/// A prewarm's hold on its interface: while it lives the interface counts as in flight. `finish` stores what was
/// measured and releases the interface under one registry lock; dropping an unfinished lease only releases it.
class PrewarmLease {
 public:
  PrewarmLease(std::shared_ptr<CaptureRegistry> registry, RouteInterface key, const Clock* clock);
  PrewarmLease(PrewarmLease&&) noexcept;
  PrewarmLease& operator=(PrewarmLease&&) = delete;
  PrewarmLease(const PrewarmLease&) = delete;
  ~PrewarmLease();

  [[nodiscard]] const RouteInterface& key() const noexcept { return key_; }
  /// Releases the interface and keeps `first_legs` in the first-leg cache from now (an empty list keeps nothing).
  void finish(std::vector<routing::FirstLegSample> first_legs);

 private:
  std::shared_ptr<CaptureRegistry> registry_;
  RouteInterface key_;
  const Clock* clock_;
};

/// Everything one prewarm start needs.
struct PrewarmStart {
  SessionStartParams params;  // armed false, id the interface's prewarm id
  GameCaptureSpec spec;
  std::shared_ptr<SessionFactory> session_factory;
  std::unique_ptr<InterfaceHandle> interface;
  std::shared_ptr<ProbeGate> gate;
  PrewarmLease lease;
};

/// Runs prewarm starts (the routing hub's first-leg measurement). Called on the registry's runtime; returns at
/// once, the work continuing on that runtime.
class PrewarmStarter {
 public:
  virtual ~PrewarmStarter() = default;
  virtual void start_prewarm(PrewarmStart start) = 0;
};

/// How long cached first legs and sessions live, and the limits of arming.
inline constexpr std::chrono::seconds kFirstLegLifetime{90};
inline constexpr std::chrono::seconds kArmedRenewAge{600};
inline constexpr std::chrono::seconds kStandbyPatience{60};
inline constexpr std::chrono::seconds kPrewarmInterval{30};
inline constexpr std::size_t kMaxArmedGames = 2;
inline constexpr std::size_t kMaxIdleSessions = 3;

/// Sweeps entries 90 s old or older (an entry stored after `now` stays) and copies the key's records.
[[nodiscard]] std::vector<routing::FirstLegSample> read_first_leg_cache(FirstLegCache& cache, const RouteInterface& key,
                                                                        MonoTime now);

/// Id of an armed session: SipHash-1-3 over "armed", 0xFF, if_index, local address, the instant's whole seconds
/// and nanoseconds (little-endian), as 16 lower-case hex digits.
[[nodiscard]] std::string armed_session_id(const SipKey& keys, const RouteInterface& route, MonoTime at);
/// Id of a prewarm: the same over "prewarm", 0xFF, if_index and local address; fixed per interface and registry.
[[nodiscard]] std::string prewarm_session_id(const SipKey& keys, const RouteInterface& route);

/// The path choice of a game on `route`: primary on the route's interface, secondary as `choices` made it for the
/// game's preference (0 without one).
[[nodiscard]] PathChoice path_choice_for(const GameCaptureEntry& game, const RouteInterface& route,
                                         const SecondaryChoices& choices);

/// Starts a session through the game's factory on `route` (the neutral handle when its index is 0) and the
/// choice's secondary interface, carrying `first_legs`. The caller holds the registry lock.
[[nodiscard]] SessionHandle start_game_session(CaptureRegistry& registry, GameCaptureEntry& game,
                                               const SessionStartParams& params,
                                               const std::optional<PathChoice>& choice);

/// The choices of every registered game's preference on `route`: the preferences are collected under the registry
/// lock and asked after it.
[[nodiscard]] SecondaryChoices secondary_choices(CaptureRegistry& registry, const RouteInterface& route);

/// Posts `session->close()` onto the registry's runtime.
void post_close(const CaptureRegistry& registry, SessionHandle session);

struct CaptureSupervisorOptions {
  std::shared_ptr<DefaultRouteSource> routes;
  std::shared_ptr<ProcessInspector> processes = system_process_inspector();
  std::shared_ptr<PrewarmStarter> prewarm;
  std::shared_ptr<ProbeGateMaker> probe_gates;
  DatapathBackends backends;
  /// The backend setting's choice (datapath_backend_from_value).
  std::string backend{kWinDivertBackendName};
  std::uint32_t own_pid = 0;
  const Clock* clock = &SystemClock::instance();
  /// Handed to every datapath started (DatapathStartArgs::loop).
  boost::asio::any_io_executor datapath_loop;
};

struct RoutedStatus {
  std::uint32_t pid = 0;
  SessionHandle session;
  bool adopted_armed = false;
};

struct GameCaptureStatus {
  SessionHandle armed;  // null: none
  std::optional<RoutedStatus> routed;
};

class CaptureSupervisor {
 public:
  CaptureSupervisor(boost::asio::any_io_executor runtime, std::shared_ptr<InterfaceSource> interfaces,
                    CaptureConfig config, CaptureSupervisorOptions options);
  ~CaptureSupervisor();
  CaptureSupervisor(const CaptureSupervisor&) = delete;
  CaptureSupervisor& operator=(const CaptureSupervisor&) = delete;

  [[nodiscard]] const std::shared_ptr<CaptureRegistry>& registry() const noexcept { return registry_; }
  /// The router every datapath this supervisor starts classifies processes with.
  [[nodiscard]] const std::shared_ptr<ProcessRouter>& process_router() const noexcept { return router_; }

  /// Registers the game (or replaces its spec and factory, keeping its preference and armed sessions), then
  /// runs a pass.
  void start_game_capture(const std::string& game_id, GameCaptureSpec spec,
                          std::shared_ptr<SessionFactory> session_factory);
  /// Removes the game, closes its armed, standby and routed sessions, unregisters its pids from the datapath, and
  /// stops the datapath when no game remains. An unknown id changes nothing.
  void stop_game_capture(const std::string& game_id);
  /// Keeps the game's second-path preference and rebinds every session of the game to it.
  void refresh_game_capture(const std::string& game_id, std::shared_ptr<const SecondaryPathPreference> preference);
  [[nodiscard]] GameCaptureStatus game_capture_status(const std::string& game_id);
  /// Every automatic session the registry holds: the routed processes' in pid order, then each game's armed one
  /// (games in id order). Collected under the registry lock, asked nothing.
  [[nodiscard]] std::vector<SessionHandle> automatic_sessions();
  /// One reconciliation pass; failures are logged and left to a later pass.
  void supervise_datapath();

  /// True while a datapath sits in the slot.
  [[nodiscard]] bool has_datapath();
  /// The statistics of the datapath in the slot; null without one.
  [[nodiscard]] std::shared_ptr<DatapathShared> datapath_stats();

 private:
  struct Counts {
    std::size_t armed_total = 0;
    std::size_t armed_games = 0;
    std::size_t routed = 0;
  };
  [[nodiscard]] static Counts count(const CaptureRegistry::State& state);
  void ensure_datapath();
  void unregister_pids(const std::vector<std::uint32_t>& pids);
  [[nodiscard]] ArmedSession arm_game_session(GameCaptureEntry& game, const RouteInterface& route,
                                              std::optional<std::string> previous_label,
                                              std::vector<routing::FirstLegSample> first_legs,
                                              const SecondaryChoices& choices);

  std::shared_ptr<CaptureRegistry> registry_;
  CaptureSupervisorOptions options_;
  std::shared_ptr<ProcessRouter> router_;
  std::mutex start_mu_;
  std::vector<BackendNote> last_notes_;  // guarded by start_mu_: what auto said last
  std::string last_failure_;             // guarded by start_mu_: the start error said last
  std::mutex slot_mu_;
  std::unique_ptr<Datapath> datapath_;
};

}  // namespace tervik::intercept
