#include "service/engine_subsystem.hpp"

#include <unistd.h>

#include <chrono>

#include "common/log.hpp"
#include "common/with_deadline.hpp"
#include "engine/game_capture_starter.hpp"
#include "hub/interface_inventory.hpp"
#include "intercept/nft/nft_tproxy_backend.hpp"
#include "platform/adapter_list_linux.hpp"
#include "service/client_keypair.hpp"
#include "service/log_target.hpp"

namespace tervik::service {
namespace asio = boost::asio;

namespace {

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

// The Linux capture when it is named, or when "auto" finds it usable; the WinDivert-shaped backend otherwise. A
// named Linux capture that cannot run is still chosen: its sessions then fail with the reason, and IPC goes on.
std::unique_ptr<intercept::InterceptionBackend> choose_backend(std::string_view choice,
                                                               const asio::any_io_executor& packets) {
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  bool nft = choice == intercept::kNftTproxyBackendName;
  if (choice == intercept::kAutoBackend) {
    const auto usable = intercept::nft_tproxy_available();
    if (!usable) log::info(kLogTarget, "Linux capture unavailable", {log::field("err", usable.error().message())});
    nft = usable.has_value();
  }
  if (!nft) return intercept::new_windivert_backend(own_pid, kBackendFlowIdle);
  // A crashed service may have left its diversion in place: remove it before anything else runs. Another running
  // service's capture is left alone (`live_tables` counts its tables in this namespace).
  if (const auto stale = intercept::remove_stale_capture_state(); !stale) {
    log::warn(kLogTarget, "leftover capture state not removed", {log::field("error", stale.error())});
  } else if (stale->tables + stale->routes + stale->cgroups != 0) {
    log::info(kLogTarget, "leftover capture state removed",
              {log::field("tables", stale->tables), log::field("routes", stale->routes),
               log::field("cgroups", stale->cgroups), log::field("live_tables", stale->live_tables)});
  }
  // Each capture's loop shares the packet thread, which reads the session's replies: a game's round trip then wakes
  // one thread of ours.
  intercept::NftTproxyOptions options;
  options.loop = packets;
  return std::make_unique<intercept::NftTproxyBackend>(own_pid, std::move(options));
}

}  // namespace

asio::awaitable<std::expected<void, StartupError>> EngineSubsystem::start() {
  std::unique_ptr<intercept::InterceptionBackend> backend = choose_backend(switches_.interception_backend, runtime_.packet_executor());

  auto engine_config = build_engine_config(config_);
  if (!engine_config) co_return std::unexpected(StartupError(engine_config.error().message()));
  engine_config->path_interface = path_interface_lookup();

  log::info(kLogTarget, "interception backend selected", {log::field("backend", backend->backend_name())});
  // The sessions' sockets and loops are the packet road's.
  engine_ = engine::Engine::new_engine(runtime_.packet_executor(), std::move(*engine_config), std::move(backend),
                                       switches_.game_capture ? engine::bridged_game_capture(runtime_.packet_executor())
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
