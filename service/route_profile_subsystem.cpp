#include "service/route_profile_subsystem.hpp"

#include "common/log.hpp"
#include "service/log_target.hpp"
#include "service/service_dirs.hpp"

namespace tervik::service {
std::filesystem::path route_profile_folder(const Environment& env, const ServiceConfig& config) {
  if (config.ipc.token_file) {
    if (auto folder = parent_folder(*config.ipc.token_file)) return *folder;
  }
  return resolve_service_dir(env);
}

boost::asio::awaitable<std::expected<void, StartupError>> RouteProfileSubsystem::start() {
  settings_ = hub::load_route_profile_settings(env_);
  const hub::RouteProfileSettings& settings = settings_;
  const std::filesystem::path folder = route_profile_folder(env_, config_);
  store_ = std::make_shared<hub::RouteProfileStore>(folder, hub::route_profile_ids(settings), settings);
  log::info(kLogTarget, "route profiles loaded",
            {log::field("profiles", store_->ids().size()), log::field("folder", folder.string()),
             log::field("automatic_routing", settings.route_policy_v2)});
  co_return std::expected<void, StartupError>{};
}

boost::asio::awaitable<void> RouteProfileSubsystem::stop(StopDeadline) {
  co_return;
}

}  // namespace tervik::service
