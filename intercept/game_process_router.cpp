#include "intercept/game_process_router.hpp"

#include <boost/asio/post.hpp>

#include "intercept/log_target.hpp"

namespace tervik::intercept {

namespace {

class GameProcessRouter final : public ProcessRouter {
 public:
  explicit GameProcessRouter(GameRoutingContext context) : context_(std::move(context)) {}

  ProcessClassification classify_process(std::uint32_t pid,
                                         const std::shared_ptr<RoutingDecisionSink>& decisions) override {
    if (pid == context_.own_pid) return OwnProcess{};
    // Deciding blocks (process query, route probe, session start): never on the datapath's thread.
    boost::asio::post(context_.registry->runtime(), [context = context_, pid, decisions] {
      (void)decisions->deliver(pid, route_game_process(context, pid));
    });
    return RoutingPending{};
  }

  bool names_game_image(std::uint32_t pid) override {
    if (pid == context_.own_pid) return false;
    const auto path = context_.processes->image_path(pid);
    if (!path) return false;
    auto lock = context_.registry->lock();
    for (const auto& [id, game] : context_.registry->state_locked().games) {
      if (game.spec.process_rules && game.spec.process_rules->matches_image_path(*path)) return true;
    }
    return false;
  }

  // route_game_process routes nothing but a process whose image a game's rules name.
  bool may_route(std::uint32_t pid) override { return names_game_image(pid); }

  std::uint64_t rules_generation() override {
    auto lock = context_.registry->lock();
    return context_.registry->state_locked().games_changes;
  }

 private:
  GameRoutingContext context_;
};

}  // namespace

ProcessRouting route_game_process(const GameRoutingContext& context, std::uint32_t pid) {
  if (pid == context.own_pid) return OwnProcess{};
  const auto image = context.processes->image(pid);
  if (!image) return NotRouted{};

  CaptureRegistry& registry = *context.registry;
  // Which game, under the lock; everything that asks the system (the command line, the default route, the
  // adapters) after it, so that other classifications and passes never wait behind those calls.
  std::string profile_id;
  std::shared_ptr<const ProcessRules> rules;
  std::shared_ptr<const SecondaryPathPreference> preference;
  {
    auto lock = registry.lock();
    for (const auto& [id, game] : registry.state_locked().games) {
      if (game.spec.process_rules && game.spec.process_rules->matches_image_path(image->path)) {
        profile_id = game.spec.profile_id;
        rules = game.spec.process_rules;
        preference = game.multi_internet;
        break;
      }
    }
  }
  if (!rules) return NotRouted{};
  const auto arguments = context.processes->arguments(pid);
  if (rules->is_dedicated_server(arguments)) return NotRouted{};

  const RouteInterface route = context.routes->default_route();
  if (route.if_index == 0) {
    log::warn(kLogTarget, "no default IPv4 route for the game session", {log::field("pid", pid)});
    return NotRouted{};
  }
  const SecondaryChoices choices({preference}, route);

  auto lock = registry.lock();
  auto& state = registry.state_locked();
  auto first_legs = read_first_leg_cache(state.first_leg_cache, route, context.clock->mono_now());

  // The game is looked up again by its profile id: the rules matched by map order, the entry is keyed by game id.
  GameCaptureEntry* game = nullptr;
  for (auto& [id, entry] : state.games) {
    if (entry.spec.profile_id == profile_id) {
      game = &entry;
      break;
    }
  }
  if (!game) return NotRouted{};

  SessionHandle session;
  bool adopted_armed = false;
  if (auto armed = std::exchange(game->armed, std::nullopt)) {
    if (armed->interface == route) {
      session = std::move(armed->session);
      adopted_armed = session->has_current_session();
      session->mark_taken_over();
    } else {
      post_close(registry, std::move(armed->session));
    }
  }
  if (auto standby = std::exchange(game->standby, std::nullopt)) post_close(registry, std::move(standby->session));

  if (!session) {
    SessionStartParams params;
    params.id = process_session_id(registry.id_keys(), pid, image->start_ticks, route.if_index, route.local_addr);
    params.profile_id = profile_id;
    params.region = game->spec.region;
    params.profile_version = game->spec.profile_version;
    params.path_choice = path_choice_for(*game, route, choices);
    params.interface = route;
    params.armed = false;
    params.first_legs = std::move(first_legs);
    session = start_game_session(registry, *game, params, params.path_choice);
  }
  log::info(kLogTarget, "game process routed from its first socket",
            {log::field("pid", pid), log::field("profile", profile_id), log::field("adopted_armed", adopted_armed)});

  RoutedProcess record{pid, profile_id, *image, session, adopted_armed};
  if (auto [it, inserted] = state.processes.try_emplace(pid, record); !inserted) {
    post_close(registry, std::move(it->second.session));
    it->second = std::move(record);
  }
  return Routed{game->spec.exclude_ports, session->flow_sinks()};
}

std::shared_ptr<ProcessRouter> make_game_process_router(GameRoutingContext context) {
  return std::make_shared<GameProcessRouter>(std::move(context));
}

}  // namespace tervik::intercept
