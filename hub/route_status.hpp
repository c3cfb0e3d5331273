#pragma once
// A profile's route status, written at the end of every hub pass: the profile's preferences pushed into the
// game's live routers, and the status members of the profile's state brought up to date from the game's
// running automatic session, or an idle route that says why the game is not routed.
#include <cstdint>
#include <memory>
#include <optional>

#include "hub/route_profile_store.hpp"
#include "ipc/session_stats.hpp"
#include "routing/dest_class.hpp"
#include "supervision/route_status.hpp"

namespace tervik::hub {

struct SessionPaths {
  supervision::PathInterface primary;
  std::optional<supervision::PathInterface> secondary;
  bool hot_standby = false;
};

/// A live session router as route status reaches it: the preferences go in, its route report comes out.
class RoutedGame {
 public:
  virtual ~RoutedGame() = default;
  /// Installs a destination class index; a router that holds one of its own keeps it.
  virtual void set_destination_classes(std::shared_ptr<const routing::DestinationClassIndex> index) = 0;
  virtual void set_exit_scope(const ipc::ExitScope& scope) = 0;
  virtual void set_redundancy_mode(domain::MultipathPolicy policy) = 0;
  /// A copy of the router's current route report.
  [[nodiscard]] virtual supervision::RouteStatus route_report() const = 0;
  /// The adapters its paths use (primary, and the second path's when it has one of its own) and whether its
  /// policy keeps the second path as a hot standby; none when it cannot tell.
  [[nodiscard]] virtual std::optional<SessionPaths> session_paths() const { return std::nullopt; }
};

/// Pushes the profile's exit scope, its dual-route mode and (when given) the index into `router`.
void push_preferences(RoutedGame& router, const PersistedPrefs& prefs,
                      const std::shared_ptr<const routing::DestinationClassIndex>& classes);

struct RouteStatusInputs {
  bool switch_on = false;
  bool active = false;
  std::uint64_t now_ms = 0;
  /// The route report of the game's running automatic session; none while no session runs.
  std::optional<supervision::RouteStatus> session;
  /// The report of the router the game's capture holds ready; only its diagnostics are kept.
  std::optional<supervision::RouteStatus> capture_router;
  /// The session process's flows that stayed direct; 0 without statistics.
  std::uint64_t sticky_direct_flows = 0;
};

/// The reason an idle game gives, or none while a session carries it: "killswitch" before "profile_disabled"
/// before "no_game_traffic".
[[nodiscard]] std::optional<std::string_view> idle_reason(const RouteStatusInputs& in) noexcept;

/// Writes the status members of `state` (the caller holds the profile's lock). An idle game keeps its mode,
/// reason and scope and gets an idle route whose since_ms moves only when the reason changes; a session's
/// report sets mode "relay_<id>" (or "failsafe_direct" without a relay), its reason text and its observation.
void record_route_status(RouteProfileState& state, const RouteStatusInputs& in);

}  // namespace tervik::hub
