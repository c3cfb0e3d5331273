#include "service/run_service.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "engine/game_capture_starter.hpp"
#include "intercept/interception_backend.hpp"
#include "service/client_keypair.hpp"
#include "service/datapath_stats_reply.hpp"
#include "service/ipc_handler.hpp"
#include "service/ipc_server.hpp"
#include "service/persisted_config.hpp"
#include "service/service_config.hpp"
#include "service/service_dirs.hpp"
#include "service/service_switches.hpp"
#include "service/token_file.hpp"
#include "service/worker_count.hpp"

namespace tervik::service {
namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view kLogTarget = "tervik_svc";
constexpr auto kBackendFlowIdle = std::chrono::seconds(120);

StartupError io_error(std::error_code ec) {
  return StartupError(ServiceError::io(ec).message());
}

// The orderly stop once the accept loop has ended on the stop signal: the stop tasks of every session
// run side by side, bounded by the drain deadline.
asio::awaitable<void> drain_sessions(ServiceRuntime& runtime, const ServiceConfig& config,
                                     const std::shared_ptr<ManualSessionEngine>& engine) {
  // Catalog refresh tasks and the kill-switch poller would be cancelled and awaited here; this service runs
  // neither yet.
  const auto budget =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.drain_timeout) + std::chrono::seconds(1);
  if (!engine) {
    log::info(kLogTarget, "all acceleration sessions stopped", {log::field("stopped", 0)});
    co_return;
  }
  asio::steady_timer deadline(runtime.main_executor(), budget);
  boost::system::error_code ec;
  auto outcome =
      co_await (engine->stop_all_sessions() || deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (outcome.index() == 0) {
    log::info(kLogTarget, "all acceleration sessions stopped", {log::field("stopped", std::get<0>(outcome))});
  } else {
    log::warn(kLogTarget, "session drain exceeded budget; exiting anyway");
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

  std::unique_ptr<intercept::InterceptionBackend> backend =
      intercept::new_windivert_backend(static_cast<std::uint32_t>(::getpid()), kBackendFlowIdle);

  auto engine_config = build_engine_config(config);
  if (!engine_config) co_return std::unexpected(StartupError(engine_config.error().message()));
  const auto client_public_key = engine_config->client_keypair.public_key();

  log::info(kLogTarget, "interception backend selected", {log::field("backend", backend->backend_name())});
  auto engine = Engine::new_engine(
      runtime.worker_executor(), std::move(*engine_config), std::move(backend),
      switches.game_capture ? bridged_game_capture(runtime.worker_executor()) : unavailable_game_capture());

  // Binding the IPC endpoint.
  if (config.ipc.auth_token.empty()) {
    co_return std::unexpected(
        StartupError(ServiceError::config("IPC auth token is empty").message()).context("binding IPC endpoint"));
  }
  auto state = std::make_shared<IpcServerState>();
  state->auth_token = config.ipc.auth_token;
  for (const auto& relay : config.default_relays) state->default_relays.push_back(relay);
  state->interception_backend = [engine] { return engine->backend_name(); };
  state->client_public_key = client_public_key;
  state->engine = engine;
  state->route_policy_v2_enabled = [on = switches.route_policy_v2] { return on; };
  state->datapath_stats = [] { return collect_datapath_stats_reply(); };

  auto ctx = std::make_shared<IpcServerContext>();
  ctx->handler = std::make_shared<IpcRequestHandler>(state);
  ctx->max_frame_len = config.ipc.max_frame_len == 0 ? 1 : config.ipc.max_frame_len;
  ctx->allowed_peer_uids = config.ipc.allowed_peer_uids;
  ctx->own_uid = ::geteuid();
  ctx->events = std::make_shared<EventBroadcast<IpcEventLine>>(kIpcEventCapacity);

  const std::string socket_path = config.ipc.socket_path.string();
  auto server = IpcServer::bind(runtime.main_executor(), runtime.worker_executor(), socket_path, ctx);
  if (!server) co_return std::unexpected(io_error(server.error()).context("binding IPC endpoint"));
  log::info(kLogTarget, "IPC listening on Named Pipe",
            {log::field("pipe", config.ipc.pipe_name), log::field("socket", socket_path)});

  if (auto written = persist_ipc_token(config); !written) {
    co_return std::unexpected(StartupError(written.error().message()).context("persisting IPC session token"));
  }
  // Listening for the stop before saying ready: a client may send it as soon as it reads that line.
  StopSignal stop(runtime.main_executor());
  log::info(kLogTarget, "tervik-svc ready",
            {log::field("endpoint", config.ipc.pipe_name), log::field("socket", socket_path)});

  auto ended = co_await (stop.wait() || (*server)->accept_loop());
  (*server)->cancel_connections();
  log::info(kLogTarget, "IPC server stopped", {log::field("endpoint", config.ipc.pipe_name)});
  server->reset();  // the socket closes and its file goes
  if (ended.index() == 1) {
    const auto& result = std::get<1>(ended);
    co_return std::unexpected(io_error(result ? std::make_error_code(std::errc::io_error) : result.error()));
  }

  co_await drain_sessions(runtime, config, state->engine);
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
