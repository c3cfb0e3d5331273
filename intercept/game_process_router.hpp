#pragma once
// Game-process routing: whether a process that just sent UDP traffic belongs to a registered game, and if so its
// session (the game's armed one adopted, or a new one), its record in the capture registry and what the datapath
// needs for it. Datapath threads never wait for it: the router answers "pending" and delivers the decision from
// the registry's runtime.
#include <cstdint>
#include <memory>

#include "common/clock.hpp"
#include "intercept/capture_registry.hpp"
#include "intercept/capture_supervision.hpp"
#include "intercept/flow_sink.hpp"

namespace tervik::intercept {

struct GameRoutingContext {
  std::shared_ptr<CaptureRegistry> registry;
  std::shared_ptr<DefaultRouteSource> routes;
  std::shared_ptr<ProcessInspector> processes;
  std::uint32_t own_pid = 0;
  const Clock* clock = &SystemClock::instance();
};

/// Decides and starts the routing of `pid`. Blocks: it queries the process, probes the default route and may
/// start a session, all under the registry lock. Not a game (no rule matches, a dedicated server, no default
/// route, process gone): NotRouted.
[[nodiscard]] ProcessRouting route_game_process(const GameRoutingContext& context, std::uint32_t pid);

/// The datapaths' router over `route_game_process`: the own pid is answered at once, everything else is decided on
/// the registry's runtime and delivered to the asking datapath.
[[nodiscard]] std::shared_ptr<ProcessRouter> make_game_process_router(GameRoutingContext context);

}  // namespace tervik::intercept
