#include "service/run_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <exception>

#include "catalog/https_fetcher.hpp"
#include "common/deadline.hpp"
#include "common/log.hpp"
#include "service/catalog_subsystem.hpp"
#include "service/engine_subsystem.hpp"
#include "service/ipc_subsystem.hpp"
#include "service/log_target.hpp"
#include "service/persisted_config.hpp"
#include "service/route_profile_subsystem.hpp"
#include "service/routing_hub_subsystem.hpp"
#include "service/safety_subsystem.hpp"
#include "service/service_config.hpp"
#include "service/service_dirs.hpp"
#include "service/service_manager_notify.hpp"
#include "service/service_switches.hpp"
#include "service/subsystem.hpp"
#include "service/worker_count.hpp"

namespace tervik::service {
namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

StartupError io_error(std::error_code ec) {
  return StartupError(ipc::ServiceError::io(ec).message());
}

// Under systemd (Type=notify) the unit's start completes with READY=1; without a manager nothing is sent.
void tell_service_manager(const Environment& env, std::string_view state) {
  if (const auto ec = notify_service_manager(env, state)) {
    log::warn(kLogTarget, "service manager notification failed",
              {log::field("state", std::string(state)), log::field("error", ec.message())});
  }
}

}  // namespace

asio::awaitable<std::expected<void, StartupError>> run_service(ServiceRuntime& runtime, const Environment& env) {
  log::info(kLogTarget, "tervik-svc runtime initialized", {log::field("worker_threads", runtime.worker_count())});

  auto loaded = load_service_config(env);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const ServiceConfig config = std::move(*loaded);

  std::optional<std::filesystem::path> token_dir;
  if (config.ipc.token_file) token_dir = parent_folder(*config.ipc.token_file);
  const std::filesystem::path v2_dir = resolve_v2_data_dir(env, token_dir);
  MapEnvironment persisted;
  if (apply_persisted_v2_config(persisted, v2_dir)) {
    log::info(kLogTarget, "loaded persisted v2.1 multi-game configuration", {log::field("v2_dir", v2_dir.string())});
  }
  // Read from here on: the variables the service was started with over the persisted configuration.
  const LayeredEnvironment service_env(env, std::move(persisted));
  const ServiceSwitches switches = load_service_switches(service_env);
  log::info(kLogTarget, "tervik-svc starting", {log::Field{"config", debug_string(config)}});

  // The subsystems, started in this order and stopped in reverse. The catalog stores open before the engine
  // is built, from the settings over the persisted configuration.
  auto catalogs = std::make_shared<CatalogSubsystem>(runtime, service_env, catalog::https_fetcher_factory());
  auto engine = std::make_shared<EngineSubsystem>(runtime, switches, config);
  auto route_profiles = std::make_shared<RouteProfileSubsystem>(service_env, config);
  auto safety = std::make_shared<SafetySubsystem>(runtime, config, engine);
  auto ipc = std::make_shared<IpcSubsystem>(runtime, switches, config, engine, route_profiles, safety);
  std::vector<std::shared_ptr<Subsystem>> list{catalogs, engine, route_profiles, safety};
  // Automatic routing runs only when it is offered: the hub arms capture of the games its profiles switch on.
  if (switches.route_policy_v2) {
    auto routing_hub =
        std::make_shared<RoutingHubSubsystem>(runtime, service_env, switches, catalogs, route_profiles, safety);
    // list_physical_interfaces shows the roles of the adapters the automatic sessions use.
    ipc->set_automatic_interface_roles([weak = std::weak_ptr<RoutingHubSubsystem>(routing_hub)] {
      const auto h = weak.lock();
      return h ? h->interface_roles() : std::vector<hub::InterfaceRole>{};
    });
    list.push_back(std::move(routing_hub));
  }
  list.push_back(ipc);
  SubsystemList subsystems(std::move(list));
  const auto stop_budget = saturating_sum(config.drain_timeout, std::chrono::seconds(1));

  if (auto started = co_await subsystems.start(); !started) {
    // The process ends now and takes the kill-switch poller with it: a round in progress is not waited for.
    safety->let_go_at_stop();
    co_await subsystems.stop(stop_budget);
    co_return std::unexpected(std::move(started.error()));
  }
  // Listening for the stop before saying ready: a client may send it as soon as it reads that line.
  StopSignal stop(runtime.main_executor());
  log::info(kLogTarget, "tervik-svc ready",
            {log::field("endpoint", config.ipc.pipe_name), log::field("socket", config.ipc.socket_path.string())});
  tell_service_manager(env, kNotifyReady);

  auto ended = co_await (stop.wait() || ipc->failure());
  if (ended.index() == 1) safety->let_go_at_stop();  // an ending by error, like a failed start
  tell_service_manager(env, kNotifyStopping);
  co_await subsystems.stop(stop_budget);
  if (ended.index() == 1) co_return std::unexpected(io_error(std::get<1>(ended)));
  log::info(kLogTarget, "tervik-svc stopped");
  co_return std::expected<void, StartupError>{};
}

int service_main(const Environment& env) {
  log::init(env);
  const std::size_t workers = choose_worker_count(env);
  std::unique_ptr<ServiceRuntime> runtime;
  std::expected<void, StartupError> result;
  try {
    runtime = std::make_unique<ServiceRuntime>(workers);
  } catch (const std::exception& e) {
    result = std::unexpected(StartupError(e.what()).context("cannot build the asynchronous runtime"));
  }
  if (runtime) {
    try {
      result = runtime->block_on(run_service(*runtime, env));
    } catch (const std::exception& e) {
      result = std::unexpected(StartupError(e.what()));
    }
    runtime.reset();  // tasks still running are dropped here
  }
  if (!result) {
    const std::string report = startup_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace tervik::service
