#include "service/engine_subsystem.hpp"

#include <unistd.h>

#include <chrono>

#include "common/log.hpp"
#include "common/with_deadline.hpp"
#include "engine/game_capture_starter.hpp"
#include "hub/interface_inventory.hpp"
#include "platform/adapter_list_linux.hpp"
#include "service/client_keypair.hpp"

namespace tervik::service {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "tervik_svc";
constexpr auto kBackendFlowIdle = std::chrono::seconds(120);

asio::awaitable<void> stop_all(std::shared_ptr<engine::Engine> engine, std::size_t& stopped) {
  stopped = co_await engine->stop_all_sessions();
}

// A path's adapter: the inventory entry holding its local address, or reached towards its peer; a path on an
// adapter the inventory leaves out (loopback) is labelled by its interface index.
engine::PathInterfaceLookup path_interface_lookup() {
  auto adapters = std::make_shared<platform::LinuxAdapterSystem>(platform::make_system_net_source());
  return [adapters](std::uint32_t local_addr, std::uint32_t peer_addr) {
    const std::uint32_t index = adapters->best_interface(peer_addr).value_or(0);
    const hub::PathInterface path = hub::find_interface(*adapters, local_addr, index);
    return engine::PathInterfaceLabel{hub::interface_label(path), path.medium};
  };
}

}  // namespace

asio::awaitable<std::expected<void, StartupError>> EngineSubsystem::start() {
  std::unique_ptr<intercept::InterceptionBackend> backend =
      intercept::new_windivert_backend(static_cast<std::uint32_t>(::getpid()), kBackendFlowIdle);

  auto engine_config = build_engine_config(config_);
  if (!engine_config) co_return std::unexpected(StartupError(engine_config.error().message()));
  engine_config->path_interface = path_interface_lookup();

  log::info(kLogTarget, "interception backend selected", {log::field("backend", backend->backend_name())});
  engine_ = engine::Engine::new_engine(runtime_.worker_executor(), std::move(*engine_config), std::move(backend),
                                       switches_.game_capture ? engine::bridged_game_capture(runtime_.worker_executor())
                                                              : engine::unavailable_game_capture(),
                                       runtime_.blocking());
  co_return std::expected<void, StartupError>{};
}

asio::awaitable<void> EngineSubsystem::stop(StopDeadline deadline) {
  if (!engine_) co_return;  // never started: no session can exist
  engine_->refuse_new_sessions();
  std::size_t stopped = 0;
  if (!co_await with_deadline(stop_all(engine_, stopped), deadline)) {
    log::warn(kLogTarget, "session drain exceeded budget; exiting anyway");
    co_return;
  }
  log::info(kLogTarget, "all acceleration sessions stopped", {log::field("stopped", stopped)});
  (void)co_await with_deadline(engine_->stop_tasks(), deadline);
}

}  // namespace tervik::service
