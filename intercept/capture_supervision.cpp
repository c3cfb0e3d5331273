#include "intercept/capture_supervision.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "common/bytes.hpp"
#include "intercept/game_process_router.hpp"
#include "intercept/log_target.hpp"

namespace tervik::intercept {

namespace {

class SystemProcessInspector final : public ProcessInspector {
 public:
  std::optional<platform::ProcessImage> image(std::uint32_t pid) override {
    return platform::open_process_image_path(pid);
  }
  std::optional<std::string> image_path(std::uint32_t pid) override { return platform::process_image_path(pid); }
  bool still_running(const platform::ProcessImage& recorded) override { return platform::is_same_process(recorded); }
  std::vector<std::string> arguments(std::uint32_t pid) override {
    const auto line = platform::query_process_command_line(pid);
    return line ? split_command_line(*line) : std::vector<std::string>{};
  }
};

bool older_than(MonoTime then, MonoTime now, std::chrono::seconds age) {
  // Whole elapsed seconds at or above `age`; an instant after `now` is young.
  return then <= now && std::chrono::duration_cast<std::chrono::seconds>(now - then) >= age;
}

std::string hex_id(const SipKey& keys, ByteSpan input) {
  return fmt::format("{:016x}", siphash13(keys, input));
}

void append_le32(Bytes& b, std::uint32_t v) {
  const std::size_t at = b.size();
  b.resize(at + 4);
  store_le32(b.data() + at, v);
}

Bytes id_prefix(std::string_view label, const RouteInterface& route) {
  Bytes b(label.begin(), label.end());
  b.push_back(0xFF);
  append_le32(b, route.if_index);
  append_le32(b, route.local_addr);
  return b;
}

}  // namespace

std::shared_ptr<ProcessInspector> system_process_inspector() {
  return std::make_shared<SystemProcessInspector>();
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
      current.push_back(line[++i]);
      in_arg = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_arg = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      if (in_arg) out.push_back(std::move(current));
      current.clear();
      in_arg = false;
    } else {
      current.push_back(c);
      in_arg = true;
    }
  }
  if (in_arg) out.push_back(std::move(current));
  return out;
}

PrewarmLease::PrewarmLease(std::shared_ptr<CaptureRegistry> registry, RouteInterface key, const Clock* clock)
    : registry_(std::move(registry)), key_(key), clock_(clock) {}

PrewarmLease::PrewarmLease(PrewarmLease&& other) noexcept
    : registry_(std::move(other.registry_)), key_(other.key_), clock_(other.clock_) {}

PrewarmLease::~PrewarmLease() {
  if (!registry_) return;
  auto lock = registry_->lock();
  registry_->state_locked().prewarm_in_flight.erase(key_);
}

void PrewarmLease::finish(std::vector<routing::FirstLegSample> first_legs) {
  if (!registry_) return;
  {
    auto lock = registry_->lock();
    auto& state = registry_->state_locked();
    state.prewarm_in_flight.erase(key_);
    if (!first_legs.empty())
      state.first_leg_cache[key_] = FirstLegCacheEntry{clock_->mono_now(), std::move(first_legs)};
  }
  registry_.reset();
}

std::vector<routing::FirstLegSample> read_first_leg_cache(FirstLegCache& cache, const RouteInterface& key,
                                                          MonoTime now) {
  std::erase_if(cache, [&](const auto& entry) { return older_than(entry.second.recorded_at, now, kFirstLegLifetime); });
  const auto it = cache.find(key);
  return it == cache.end() ? std::vector<routing::FirstLegSample>{} : it->second.first_legs;
}

std::string armed_session_id(const SipKey& keys, const RouteInterface& route, MonoTime at) {
  Bytes b = id_prefix("armed", route);
  const auto since = at.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const std::size_t at_secs = b.size();
  b.resize(at_secs + 8);
  store_le64(b.data() + at_secs, static_cast<std::uint64_t>(secs.count()));
  append_le32(b, static_cast<std::uint32_t>(nanos.count()));
  return hex_id(keys, b);
}

std::string prewarm_session_id(const SipKey& keys, const RouteInterface& route) {
  return hex_id(keys, id_prefix("prewarm", route));
}

PathChoice path_choice_for(const GameCaptureEntry& game, const RouteInterface& route, const SecondaryChoices& choices) {
  PathChoice choice;
  choice.primary_index = route.if_index;
  if (game.multi_internet) {
    if (const auto second = choices.choice_for(game.multi_internet.get())) choice.secondary_index = second->if_index;
  }
  return choice;
}

SecondaryChoices secondary_choices(CaptureRegistry& registry, const RouteInterface& route) {
  std::vector<std::shared_ptr<const SecondaryPathPreference>> preferences;
  {
    auto lock = registry.lock();
    for (const auto& [id, game] : registry.state_locked().games) {
      if (game.multi_internet) preferences.push_back(game.multi_internet);
    }
  }
  return SecondaryChoices(preferences, route);
}

SessionHandle start_game_session(CaptureRegistry& registry, GameCaptureEntry& game, const SessionStartParams& params,
                                 const std::optional<PathChoice>& choice) {
  auto primary = registry.interface_source().handle_for_interface(params.interface.if_index);
  std::unique_ptr<InterfaceHandle> secondary;
  if (choice && choice->secondary_index != 0)
    secondary = registry.interface_source().handle_for_interface(choice->secondary_index);
  return game.session_factory->start_session(params, std::move(primary), std::move(secondary));
}

void post_close(const CaptureRegistry& registry, SessionHandle session) {
  if (!session) return;
  boost::asio::post(registry.runtime(), [s = std::move(session)] { s->close(); });
}

CaptureSupervisor::CaptureSupervisor(boost::asio::any_io_executor runtime, std::shared_ptr<InterfaceSource> interfaces,
                                     CaptureConfig config, CaptureSupervisorOptions options)
    : registry_(std::make_shared<CaptureRegistry>(std::move(runtime), std::move(interfaces), std::move(config))),
      options_(std::move(options)) {
  router_ = make_game_process_router(
      GameRoutingContext{registry_, options_.routes, options_.processes, options_.own_pid, options_.clock});
}

CaptureSupervisor::~CaptureSupervisor() {
  std::unique_ptr<Datapath> dp;
  {
    std::lock_guard lock(slot_mu_);
    dp = std::move(datapath_);
  }
}

bool CaptureSupervisor::has_datapath() {
  std::lock_guard lock(slot_mu_);
  return datapath_ != nullptr;
}

std::shared_ptr<DatapathShared> CaptureSupervisor::datapath_stats() {
  std::lock_guard lock(slot_mu_);
  return datapath_ ? datapath_->stats() : nullptr;
}

CaptureSupervisor::Counts CaptureSupervisor::count(const CaptureRegistry::State& state) {
  Counts c;
  for (const auto& [id, game] : state.games) {
    c.armed_total += (game.armed ? 1 : 0) + (game.standby ? 1 : 0);
    c.armed_games += game.armed ? 1 : 0;
  }
  c.routed = state.processes.size();
  return c;
}

void CaptureSupervisor::start_game_capture(const std::string& game_id, GameCaptureSpec spec,
                                           std::shared_ptr<SessionFactory> session_factory) {
  {
    auto lock = registry_->lock();
    auto& state = registry_->state_locked();
    auto& game = state.games[game_id];
    game.spec = std::move(spec);
    ++state.games_changes;
    game.session_factory = std::move(session_factory);
  }
  supervise_datapath();
}

void CaptureSupervisor::stop_game_capture(const std::string& game_id) {
  std::vector<std::uint32_t> pids;
  bool none_left = false;
  {
    auto lock = registry_->lock();
    auto& state = registry_->state_locked();
    const auto it = state.games.find(game_id);
    if (it == state.games.end()) return;
    if (it->second.armed) post_close(*registry_, it->second.armed->session);
    if (it->second.standby) post_close(*registry_, it->second.standby->session);
    state.games.erase(it);
    ++state.games_changes;
    for (auto p = state.processes.begin(); p != state.processes.end();) {
      if (p->second.profile_id != game_id) {
        ++p;
        continue;
      }
      post_close(*registry_, p->second.session);
      pids.push_back(p->first);
      p = state.processes.erase(p);
    }
    none_left = state.games.empty();
  }
  std::unique_ptr<Datapath> stopped;
  {
    std::lock_guard lock(slot_mu_);
    if (datapath_) {
      for (const auto pid : pids) (void)datapath_->notify_process_exit(pid);
    }
    if (none_left) stopped = std::move(datapath_);
  }
  // Dropped outside the slot lock: stopping joins the datapath's threads.
}

void CaptureSupervisor::refresh_game_capture(const std::string& game_id,
                                             std::shared_ptr<const SecondaryPathPreference> preference) {
  std::vector<SessionHandle> sessions;
  std::optional<GameCaptureEntry> snapshot;
  {
    auto lock = registry_->lock();
    auto& state = registry_->state_locked();
    const auto it = state.games.find(game_id);
    if (it == state.games.end()) return;
    it->second.multi_internet = std::move(preference);
    if (it->second.armed) sessions.push_back(it->second.armed->session);
    if (it->second.standby) sessions.push_back(it->second.standby->session);
    for (const auto& [pid, process] : state.processes)
      if (process.profile_id == game_id) sessions.push_back(process.session);
    snapshot.emplace();
    snapshot->multi_internet = it->second.multi_internet;
  }
  if (sessions.empty()) return;
  const RouteInterface route = options_.routes->default_route();
  std::optional<PathChoice> choice;
  if (route.if_index != 0)
    choice = path_choice_for(*snapshot, route, SecondaryChoices({snapshot->multi_internet}, route));
  for (const auto& s : sessions) {
    std::unique_ptr<InterfaceHandle> secondary;
    if (choice && choice->secondary_index != 0)
      secondary = registry_->interface_source().handle_for_interface(choice->secondary_index);
    s->update_binding(choice, std::move(secondary));
  }
}

GameCaptureStatus CaptureSupervisor::game_capture_status(const std::string& game_id) {
  auto lock = registry_->lock();
  const auto& state = registry_->state_locked();
  GameCaptureStatus status;
  const auto it = state.games.find(game_id);
  if (it != state.games.end() && it->second.armed) status.armed = it->second.armed->session;
  const RoutedProcess* latest = nullptr;
  for (const auto& [pid, process] : state.processes) {
    if (process.profile_id != game_id) continue;
    if (!latest || process.facts.start_ticks > latest->facts.start_ticks) latest = &process;
  }
  if (latest) status.routed = RoutedStatus{latest->pid, latest->session, latest->adopted_armed};
  return status;
}

std::vector<SessionHandle> CaptureSupervisor::automatic_sessions() {
  auto lock = registry_->lock();
  const auto& state = registry_->state_locked();
  std::vector<SessionHandle> out;
  for (const auto& [pid, process] : state.processes) {
    if (process.session) out.push_back(process.session);
  }
  for (const auto& [id, game] : state.games) {
    if (game.armed && game.armed->session) out.push_back(game.armed->session);
  }
  return out;
}

void CaptureSupervisor::ensure_datapath() {
  // Serialised: two passes finding the slot empty at once must not both start a datapath.
  std::lock_guard start_lock(start_mu_);
  std::unique_ptr<Datapath> stopped;
  {
    std::lock_guard lock(slot_mu_);
    if (datapath_ && datapath_->is_running()) return;
    stopped = std::move(datapath_);
  }
  if (stopped) {
    stopped.reset();
    std::size_t forgotten = 0;
    {
      auto lock = registry_->lock();
      auto& state = registry_->state_locked();
      forgotten = state.processes.size();
      for (auto& [pid, process] : state.processes) post_close(*registry_, std::move(process.session));
      state.processes.clear();
    }
    log::warn(kLogTarget, "capture stopped; restarting", {log::field("games", forgotten)});
  }
  // Auto's reasoning and a start that fails are said once, with the reason; retries of the same are quiet (debug)
  // until something changes or a start succeeds.
  auto started = [&]() -> std::expected<std::unique_ptr<Datapath>, InterceptError> {
    auto resolved = options_.backends.resolve(options_.backend);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->notes != last_notes_) {
      for (const auto& note : resolved->notes) {
        if (note.err.empty()) {
          log::info(kLogTarget, note.text);
        } else {
          log::info(kLogTarget, note.text, {log::field("err", note.err)});
        }
      }
      last_notes_ = resolved->notes;
    }
    return resolved->backend->start(
        DatapathStartArgs{router_, options_.own_pid, registry_->config(), options_.datapath_loop});
  }();
  if (!started) {
    const std::string error = started.error().text();
    if (error != last_failure_) {
      log::warn(kLogTarget, "UDP capture unavailable; retrying", {log::field("error", error)});
      last_failure_ = error;
    } else {
      log::debug(kLogTarget, "UDP capture unavailable; retrying", {log::field("error", error)});
    }
    return;
  }
  last_failure_.clear();
  last_notes_.clear();
  log::info(kLogTarget, "capture datapath started", {log::field("backend", (*started)->name())});
  std::lock_guard lock(slot_mu_);
  datapath_ = std::move(*started);
}

void CaptureSupervisor::unregister_pids(const std::vector<std::uint32_t>& pids) {
  if (pids.empty()) return;
  std::lock_guard lock(slot_mu_);
  if (!datapath_ || !datapath_->is_running()) return;
  for (const auto pid : pids) (void)datapath_->notify_process_exit(pid);
}

ArmedSession CaptureSupervisor::arm_game_session(GameCaptureEntry& game, const RouteInterface& route,
                                                 std::optional<std::string> previous_label,
                                                 std::vector<routing::FirstLegSample> first_legs,
                                                 const SecondaryChoices& choices) {
  const MonoTime now = options_.clock->mono_now();
  SessionStartParams params;
  params.id = armed_session_id(registry_->id_keys(), route, now);
  params.profile_id = game.spec.profile_id;
  params.region = game.spec.region;
  params.profile_version = game.spec.profile_version;
  params.interface = route;
  params.path_choice = path_choice_for(game, route, choices);
  params.previous_label = std::move(previous_label);
  params.armed = true;
  const bool had_first_legs = !first_legs.empty();
  params.first_legs = std::move(first_legs);
  auto session = start_game_session(*registry_, game, params, params.path_choice);
  return ArmedSession{options_.clock->mono_now(), std::move(session), route, had_first_legs};
}

void CaptureSupervisor::supervise_datapath() {
  {
    auto lock = registry_->lock();
    if (registry_->state_locked().games.empty()) return;
  }
  ensure_datapath();

  // The default route and the adapters are asked with no lock held: a routed process never waits behind them.
  const RouteInterface route = options_.routes->default_route();
  const bool routed_known = route.if_index != 0;
  const SecondaryChoices choices = secondary_choices(*registry_, route);
  std::vector<std::uint32_t> exited;
  {
    auto lock = registry_->lock();
    auto& state = registry_->state_locked();
    const MonoTime now = options_.clock->mono_now();

    for (auto it = state.processes.begin(); it != state.processes.end();) {
      if (options_.processes->still_running(it->second.facts)) {
        ++it;
        continue;
      }
      exited.push_back(it->first);
      post_close(*registry_, std::move(it->second.session));
      it = state.processes.erase(it);
    }
    std::set<std::string> in_play;
    for (const auto& [pid, process] : state.processes) in_play.insert(process.profile_id);

    std::vector<routing::FirstLegSample> first_legs;
    if (routed_known) {
      for (const auto& [id, game] : state.games) {
        if (!game.armed || game.armed->interface != route) continue;
        auto legs = game.armed->session->first_legs();
        if (legs.empty()) continue;
        state.first_leg_cache[route] = FirstLegCacheEntry{now, std::move(legs)};
        break;
      }
      first_legs = read_first_leg_cache(state.first_leg_cache, route, now);
    }

    const GameCaptureEntry* candidate = nullptr;
    for (auto& [id, game] : state.games) {
      const Counts c = count(state);
      const bool idle_room = c.armed_total + c.routed <= kMaxIdleSessions;
      if (in_play.contains(id) || !routed_known) {
        if (game.armed) post_close(*registry_, std::move(game.armed->session));
        if (game.standby) post_close(*registry_, std::move(game.standby->session));
        game.armed.reset();
        game.standby.reset();
        continue;
      }
      if (first_legs.empty() && !candidate) candidate = &game;
      if (!game.armed) {
        if (idle_room && c.armed_games < kMaxArmedGames)
          game.armed = arm_game_session(game, route, {}, first_legs, choices);
      } else if (game.armed->interface != route) {
        auto label = game.armed->session->label();
        if (game.standby) post_close(*registry_, std::move(game.standby->session));
        game.standby.reset();
        post_close(*registry_, std::move(game.armed->session));
        game.armed = arm_game_session(game, route, std::move(label), first_legs, choices);
      } else if (!game.standby) {
        const bool aged = older_than(game.armed->armed_at, now, kArmedRenewAge);
        const bool legs_arrived = !first_legs.empty() && !game.armed->had_first_legs;
        if (idle_room && (aged || legs_arrived)) {
          auto own_legs = game.armed->session->first_legs();
          game.standby = arm_game_session(game, route, game.armed->session->label(),
                                          own_legs.empty() ? first_legs : std::move(own_legs), choices);
        }
      } else if (game.standby->session->has_current_session()) {
        post_close(*registry_, std::move(game.armed->session));
        game.armed = std::move(game.standby);
        game.standby.reset();
      } else if (older_than(game.standby->armed_at, now, kStandbyPatience) || game.standby->interface != route) {
        post_close(*registry_, std::move(game.standby->session));
        game.standby.reset();
      }
    }

    for (auto& match : match_path_interfaces(state, route, choices)) {
      std::optional<PathChoice> choice;
      std::unique_ptr<InterfaceHandle> secondary;
      if (routed_known) {
        choice = PathChoice{route.if_index, std::nullopt, match.secondary ? match.secondary->if_index : 0};
        if (choice->secondary_index != 0)
          secondary = registry_->interface_source().handle_for_interface(choice->secondary_index);
      }
      match.session->update_binding(choice, std::move(secondary));
    }

    if (candidate && options_.prewarm) {
      const Counts c = count(state);
      const auto last = state.last_prewarm.find(route);
      const bool due = last == state.last_prewarm.end() || older_than(last->second, now, kPrewarmInterval);
      if (!state.prewarm_in_flight.contains(route) && c.armed_total + c.routed <= kMaxIdleSessions && due) {
        state.prewarm_in_flight.insert(route);
        state.last_prewarm[route] = now;
        SessionStartParams params;
        params.id = prewarm_session_id(registry_->id_keys(), route);
        params.profile_id = candidate->spec.profile_id;
        params.region = candidate->spec.region;
        params.profile_version = candidate->spec.profile_version;
        params.interface = route;
        params.armed = false;
        auto start = std::make_shared<PrewarmStart>(
            PrewarmStart{std::move(params), candidate->spec, candidate->session_factory,
                         registry_->interface_source().handle_for_interface(route.if_index),
                         options_.probe_gates ? options_.probe_gates->gate_for_interface(route.if_index) : nullptr,
                         PrewarmLease(registry_, route, options_.clock)});
        boost::asio::post(registry_->runtime(),
                          [starter = options_.prewarm, start] { starter->start_prewarm(std::move(*start)); });
      }
    }
  }
  unregister_pids(exited);
}

}  // namespace tervik::intercept
