#include "hub/supervised_capture.hpp"

#include "hub/multi_internet_preference.hpp"

namespace tervik::hub {

bool GameProcessRules::matches_image_path(std::string_view image_path) const {
  return safety::rules_match_process_path(rules_, image_path);
}

bool GameProcessRules::is_dedicated_server(std::span<const std::string> arguments) const {
  return safety::has_dedicated_switch(arguments);
}

intercept::GameCaptureSpec game_capture_spec(const catalog::RegionCatalog& catalog) {
  intercept::GameCaptureSpec spec;
  spec.profile_id = catalog.profile.id;
  spec.process_rules = std::make_shared<GameProcessRules>(safety::build_process_rules(catalog.profile));
  spec.exclude_ports = catalog.profile.exclude_ports;
  spec.region = catalog.region;
  spec.profile_version = catalog.profile.version;
  return spec;
}

SupervisedCapture::SupervisedCapture(std::shared_ptr<intercept::CaptureSupervisor> supervisor,
                                     SessionFactoryMaker sessions, std::shared_ptr<platform::AdapterSystem> adapters)
    : supervisor_(std::move(supervisor)), sessions_(std::move(sessions)), adapters_(std::move(adapters)) {}

void SupervisedCapture::start_game_capture(const std::string& game_id, const catalog::RegionCatalog& catalog,
                                           SharedSettings settings) {
  supervisor_->start_game_capture(game_id, game_capture_spec(catalog), sessions_(game_id, catalog, settings));
}

void SupervisedCapture::stop_game_capture(const std::string& game_id) {
  {
    std::lock_guard lock(mu_);
    pushed_.erase(game_id);  // a re-armed game gets its preference again
  }
  supervisor_->stop_game_capture(game_id);
}

GameRouters SupervisedCapture::find_game_routers(const std::string& game_id) {
  const intercept::GameCaptureStatus status = supervisor_->game_capture_status(game_id);
  GameRouters out;
  if (status.routed) {
    out.session = std::dynamic_pointer_cast<RoutedGame>(status.routed->session);
    out.pid = status.routed->pid;
  }
  out.capture = std::dynamic_pointer_cast<RoutedGame>(status.armed);
  return out;
}

void SupervisedCapture::refresh_game_capture(const std::string& game_id, const ipc::MultiInternetMode& mode) {
  {
    std::lock_guard lock(mu_);
    const auto it = pushed_.find(game_id);
    if (it != pushed_.end() && it->second == mode) return;
    pushed_[game_id] = mode;
  }
  supervisor_->refresh_game_capture(game_id, std::make_shared<MultiInternetPreference>(mode, adapters_));
}

std::vector<InterfaceRole> SupervisedCapture::interface_roles_status() {
  const std::vector<intercept::SessionHandle> sessions = supervisor_->automatic_sessions();
  if (sessions.empty()) return {};
  const std::vector<PhysicalInterface> inventory = enumerate_physical_interfaces(*adapters_);
  const auto name_of = [&](const supervision::PathInterface& p) {
    return interface_label(find_interface(inventory, p.local_addr, p.if_index));
  };
  std::vector<SessionPathInterfaces> paths;
  for (const auto& session : sessions) {
    const auto router = std::dynamic_pointer_cast<RoutedGame>(session);
    const auto known = router ? router->session_paths() : std::nullopt;
    if (!known) continue;
    SessionPathInterfaces p;
    p.primary = name_of(known->primary);
    if (known->secondary) p.secondary = name_of(*known->secondary);
    p.hot_standby = known->hot_standby;
    paths.push_back(std::move(p));
  }
  return interface_roles(paths);
}

std::optional<std::uint64_t> SupervisedCapture::sticky_direct_flows(std::uint32_t pid) {
  const std::shared_ptr<intercept::DatapathShared> stats = supervisor_->datapath_stats();
  if (!stats) return std::nullopt;
  std::lock_guard lock(stats->stats_mutex);
  const auto it = stats->stats.find(pid);
  if (it == stats->stats.end()) return std::nullopt;
  const std::uint64_t flows = it->second->counters.flows.load(std::memory_order_relaxed);
  const std::uint64_t overlay = it->second->counters.overlay_flows.load(std::memory_order_relaxed);
  return flows > overlay ? flows - overlay : 0;
}

}  // namespace tervik::hub
