#include "hub/route_status.hpp"

#include <fmt/format.h>

#include "domain/dual_route.hpp"

namespace tervik::hub {

void push_preferences(RoutedGame& router, const PersistedPrefs& prefs,
                      const std::shared_ptr<const routing::DestinationClassIndex>& classes) {
  if (classes) router.set_destination_classes(classes);
  router.set_exit_scope(prefs.exit_scope);
  router.set_redundancy_mode(domain::policy_for_dual_route(prefs.dual_route_mode));
}

std::optional<std::string_view> idle_reason(const RouteStatusInputs& in) noexcept {
  if (in.switch_on) return "killswitch";
  if (!in.active) return "profile_disabled";
  if (!in.session) return "no_game_traffic";
  return std::nullopt;
}

void record_route_status(RouteProfileState& state, const RouteStatusInputs& in) {
  if (const auto reason = idle_reason(in)) {
    if (in.capture_router && in.capture_router->diagnostics) state.diagnostics = in.capture_router->diagnostics;
    state.sticky_direct_flows = 0;
    ipc::EffectiveRoute idle;
    idle.mode = ipc::EffectiveRouteMode::Idle;
    idle.since_ms = in.now_ms;
    idle.reason = std::string(*reason);
    store_route_plan(state, std::move(idle));
    return;
  }
  const supervision::RouteStatus& report = *in.session;
  state.sticky_direct_flows = in.sticky_direct_flows;
  state.mode = report.effective.relay_id ? fmt::format("relay_{}", *report.effective.relay_id) : "failsafe_direct";
  state.reason = report.status_text;
  state.scope.reset();
  state.observed_at_ms = report.observed_at_ms;
  if (report.diagnostics) state.diagnostics = report.diagnostics;
  store_route_plan(state, report.effective);
}

}  // namespace tervik::hub
