#include "service/ipc_subsystem.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/with_deadline.hpp"
#include "intercept/datapath.hpp"
#include "platform/adapter_list_linux.hpp"
#include "service/datapath_stats_reply.hpp"
#include "service/ipc_handler.hpp"
#include "service/log_target.hpp"
#include "service/token_file.hpp"

namespace tervik::service {
namespace asio = boost::asio;

namespace {

StartupError io_error(std::error_code ec) {
  return StartupError(ipc::ServiceError::io(ec).message());
}

// Every security event becomes a kill_switch_triggered line for the authenticated clients.
asio::awaitable<void> forward_security_events(EventBroadcast<ipc::SafetyEvent>::Subscription events,
                                              std::shared_ptr<EventBroadcast<IpcEventLine>> lines) {
  for (;;) {
    co_await events.wait();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    std::uint64_t lost = 0;
    while (auto event = events.try_next(lost)) lines->publish(kill_switch_event_line(*event));
  }
}

}  // namespace

IpcSubsystem::IpcSubsystem(ServiceRuntime& runtime, const ServiceSwitches& switches, const ServiceConfig& config,
                           std::shared_ptr<const EngineSubsystem> engine,
                           std::shared_ptr<const RouteProfileSubsystem> route_profiles,
                           std::shared_ptr<const SafetySubsystem> safety)
    : runtime_(runtime),
      switches_(switches),
      config_(config),
      engine_(std::move(engine)),
      route_profiles_(std::move(route_profiles)),
      safety_(std::move(safety)),
      failure_(std::make_shared<FailureChannel>(runtime.main_executor(), 1)) {}

asio::awaitable<std::expected<void, StartupError>> IpcSubsystem::start() {
  if (config_.ipc.auth_token.empty()) {
    co_return std::unexpected(
        StartupError(ipc::ServiceError::config("IPC auth token is empty").message()).context("binding IPC endpoint"));
  }
  const auto& engine = engine_->engine();
  auto state = std::make_shared<IpcServerState>();
  state->auth_token = config_.ipc.auth_token;
  for (const auto& relay : config_.default_relays) state->default_relays.push_back(relay);
  // While the callout-driver datapath of automatic sessions runs, it is the capture path the status names.
  state->interception_backend = [engine] {
    return intercept::wfp_datapath_active() ? std::string(intercept::kWfpBackendName) : engine->backend_name();
  };
  state->client_public_key = engine->config().client_keypair.public_key();
  state->engine = engine;
  state->route_policy_v2_enabled = [on = switches_.route_policy_v2] { return on; };
  state->datapath_stats = [] { return collect_datapath_stats_reply(); };
  state->route_profiles = route_profiles_->store();
  auto adapters = std::make_shared<platform::LinuxAdapterSystem>(platform::make_system_net_source());
  state->interface_inventory = [adapters] {
    return hub::interface_status_records(hub::enumerate_physical_interfaces(*adapters));
  };
  if (safety_) state->safety = safety_->service();
  state->automatic_interface_roles = automatic_interface_roles_;

  auto ctx = std::make_shared<IpcServerContext>();
  ctx->handler = std::make_shared<IpcRequestHandler>(state, runtime_.worker_executor());
  ctx->max_frame_len = config_.ipc.max_frame_len == 0 ? 1 : config_.ipc.max_frame_len;
  ctx->allowed_peer_uids = config_.ipc.allowed_peer_uids;
  ctx->own_uid = ::geteuid();
  ctx->events = std::make_shared<EventBroadcast<IpcEventLine>>(kIpcEventCapacity);
  if (state->safety) {
    if (auto channel = state->safety->security_event_channel()) {
      (void)tasks_.spawn(runtime_.main_executor(), forward_security_events(channel->subscribe(), ctx->events));
    }
  }

  const std::string socket_path = config_.ipc.socket_path.string();
  auto server = IpcServer::bind(runtime_.main_executor(), socket_path, ctx);
  if (!server) co_return std::unexpected(io_error(server.error()).context("binding IPC endpoint"));
  server_ = std::move(*server);
  log::info(kLogTarget, "IPC listening on Named Pipe",
            {log::field("pipe", config_.ipc.pipe_name), log::field("socket", socket_path)});

  if (auto written = persist_ipc_token(config_); !written) {
    co_return std::unexpected(StartupError(written.error().message()).context("persisting IPC session token"));
  }

  accepting_ =
      tasks_.spawn(runtime_.main_executor(), [server = server_, failure = failure_]() -> asio::awaitable<void> {
        auto ended = co_await server->accept_loop();
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) co_return;  // the stop ended it
        (void)failure->try_send(boost::system::error_code{},
                                ended ? std::make_error_code(std::errc::io_error) : ended.error());
      });
  co_return std::expected<void, StartupError>{};
}

asio::awaitable<void> IpcSubsystem::stop(StopDeadline deadline) {
  if (!server_) co_return;  // never bound
  (void)co_await with_deadline(tasks_.stop(), deadline);
  (void)co_await with_deadline(server_->stop_connections(), deadline);
  if (accepting_) log::info(kLogTarget, "IPC server stopped", {log::field("endpoint", config_.ipc.pipe_name)});
  server_.reset();  // the socket closes and its file goes
}

asio::awaitable<std::error_code> IpcSubsystem::failure() {
  auto [ec, failed] = co_await failure_->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return ec ? std::make_error_code(std::errc::operation_canceled) : failed;
}

}  // namespace tervik::service
