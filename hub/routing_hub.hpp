#pragma once
// The routing hub's task for one route profile: every 2 s and after every change of the profile it decides
// whether the game is to be routed (profile switched on, no remote kill switch, a verified catalog object),
// registers the game's process rules, arms the game's capture with the current catalog generation and a fresh
// destination class index, or takes all of that down again, and ends each pass by recording the profile's route
// status and pushing its preferences into the game's live routers.
//
// The task reads the world through three seams (sources, rule watch, capture) so its passes run against fakes
// in tests and against the catalog, safety and capture supervision in the service. It starts no relay session
// itself: capture supervision does, on the game's first traffic.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "catalog/object.hpp"
#include "common/clock.hpp"
#include "control/settings.hpp"
#include "hub/hub_pass.hpp"
#include "hub/route_profile_store.hpp"
#include "hub/route_status.hpp"
#include "routing/dest_class.hpp"
#include "safety/process_rules.hpp"

namespace tervik::hub {

inline constexpr std::chrono::seconds kHubPassPeriod{2};

using SharedSettings = std::shared_ptr<const control::ControlPlaneSettings>;

/// What a pass reads.
class HubSources {
 public:
  virtual ~HubSources() = default;
  /// True while an enabled remote kill switch exists for the game.
  [[nodiscard]] virtual bool kill_switch_on(std::string_view game_id) = 0;
  /// The game's verified catalog in force; null without one.
  [[nodiscard]] virtual std::shared_ptr<const catalog::RegionCatalog> active_catalog(std::string_view game_id) = 0;
  /// The control-plane settings. Errors: the reader's text ("control plane not configured" when unset).
  [[nodiscard]] virtual std::expected<SharedSettings, std::string> read_settings() = 0;
};

/// The game watch's registration of process rules.
class GameRulesWatch {
 public:
  virtual ~GameRulesWatch() = default;
  virtual void watch_game(safety::ProcessRuleSet rules) = 0;
  virtual void unwatch_game(std::string_view game_id) = 0;
};

/// The routers of a game's capture as route status reaches them.
struct GameRouters {
  std::shared_ptr<RoutedGame> session;  // the running automatic session of the game's latest process
  std::uint32_t pid = 0;                // that process
  std::shared_ptr<RoutedGame> capture;  // the router the capture holds ready for the game
};

/// Capture of games for automatic routing.
class HubCapture {
 public:
  virtual ~HubCapture() = default;
  /// Arms (or re-arms in place) the game's capture with its catalog profile and region.
  virtual void start_game_capture(const std::string& game_id, const catalog::RegionCatalog& catalog,
                                  SharedSettings settings) = 0;
  /// Restarts a datapath that has stopped; one reconciliation pass.
  virtual void supervise_datapath() = 0;
  virtual void stop_game_capture(const std::string& game_id) = 0;
  [[nodiscard]] virtual GameRouters find_game_routers(const std::string& game_id) = 0;
  virtual void refresh_game_capture(const std::string& game_id, const ipc::MultiInternetMode& mode) = 0;
  /// The process's flows that stayed direct; none without statistics for it.
  [[nodiscard]] virtual std::optional<std::uint64_t> sticky_direct_flows(std::uint32_t pid) = 0;
};

struct HubSeams {
  std::shared_ptr<HubSources> sources;
  std::shared_ptr<GameRulesWatch> watch;
  std::shared_ptr<HubCapture> capture;
  const Clock* clock = &SystemClock::instance();
};

/// The index a catalog's datacenters and community endpoints classify with (no learned prefixes).
[[nodiscard]] std::shared_ptr<const routing::DestinationClassIndex> catalog_destination_classes(
    const catalog::RegionCatalog& catalog);

/// One profile's hub: the passes and the end of the task, without timers.
class RoutingHub {
 public:
  /// `entry` outlives the hub.
  RoutingHub(RouteProfileEntry& entry, HubSeams seams);

  /// One pass; never fails (a settings failure is logged once per new failure text).
  void pass();
  /// The end of the task: stops an armed capture; the rules stay registered.
  void end();

  [[nodiscard]] const HubPassCore& core() const noexcept { return core_; }
  [[nodiscard]] const std::shared_ptr<const routing::DestinationClassIndex>& destination_classes() const noexcept {
    return classes_;
  }
  [[nodiscard]] std::uint64_t passes() const noexcept { return passes_; }

 private:
  void record_status(bool active, bool switch_on);

  RouteProfileEntry& entry_;
  HubSeams seams_;
  HubPassCore core_;
  SettingsFailureNote settings_note_;
  SharedSettings settings_;
  std::shared_ptr<const routing::DestinationClassIndex> classes_;
  std::uint64_t passes_ = 0;
};

/// The task: a pass at once, then one on every tick of `period` (missed ticks skipped) and after every change of
/// the profile, until cancelled; then `hub.end()`.
[[nodiscard]] boost::asio::awaitable<void> run_routing_hub(std::shared_ptr<RoutingHub> hub, RouteProfileEntry& entry,
                                                           std::chrono::steady_clock::duration period = kHubPassPeriod);

}  // namespace tervik::hub
