#include "service/ipc_handler.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "ipc/debug_print.hpp"
#include "service/log_target.hpp"
#include "service/service_config.hpp"

namespace tervik::service {
namespace asio = boost::asio;

namespace {

IpcError connection_failure_error(const ConnectionFailure& failure) {
  switch (failure.kind) {
    case ConnectionFailure::Kind::kFrameTooLarge:
      return IpcError::frame_too_large(failure.max_frame_len);
    case ConnectionFailure::Kind::kPeerRejected:
      return IpcError::peer_rejected(failure.uid);
    case ConnectionFailure::Kind::kIo:
      break;
  }
  return IpcError::io(failure.io);
}

// The settings' key reader speaks the settings' error type; requests answer with the IPC one.
std::expected<Secret<32>, IpcError> read_key(std::string_view text) {
  auto key = parse_hex_key32(text);
  if (!key) return std::unexpected(IpcError::invalid_request(key.error().text()));
  return std::move(*key);
}

ipc::IpcResponse unsupported(std::string_view what) {
  return ipc::error_reply(IpcError::unsupported(std::string(what)));
}

std::string connection_id_text(std::uint64_t id) {
  return fmt::format("{:016x}", id);
}

// Texts of the requests whose subsystem is not wired in this service.
constexpr std::string_view kNoEngine = "manual game sessions";
constexpr std::string_view kNoRouteProfiles = "route profiles";
constexpr std::string_view kNoInterfaces = "physical interface status";
constexpr std::string_view kNoDatapathStats = "datapath statistics";

asio::awaitable<ipc::IpcResponse> start_session(const ipc::IpcRequest::StartGameSession& r,
                                                const IpcServerState& state) {
  if (state.safety) {
    if (auto ks = state.safety->active_kill_switch(r.game_name)) {
      log::warn(kLogTarget, "session start rejected by remote kill-switch",
                {log::field("game", r.game_name), log::field("pid", r.pid), log::field("reason", ks->reason)});
      co_return ipc::killswitch_active_reply(r.game_name, ks->reason);
    }
  }
  SecretString token = session_token_in_effect(r.session_token.expose());
  auto params = build_session_request(r, state.default_relays, token);
  if (!params) co_return ipc::error_reply(params.error());
  if (!state.engine) co_return unsupported(kNoEngine);
  auto started = co_await state.engine->start_session(std::move(*params), r.game_addr, r.game_local_port);
  if (!started) co_return ipc::error_reply(to_ipc_error(started.error()));
  ipc::IpcResponse::Ok ok;
  ok.message = "session started";
  ok.connection_id = connection_id_text(r.connection_id);
  ok.session_token = std::move(token);
  co_return ipc::IpcResponse{std::move(ok)};
}

asio::awaitable<ipc::IpcResponse> stop_session(const ipc::IpcRequest::StopGameSession& r, const IpcServerState& state) {
  if (!state.engine) co_return unsupported(kNoEngine);
  auto stats = co_await state.engine->stop_session(r.connection_id);
  if (!stats) co_return ipc::error_reply(to_ipc_error(stats.error()));
  ipc::IpcResponse::Ok ok;
  ok.message = "session stopped";
  ok.connection_id = connection_id_text(r.connection_id);
  ok.stats = std::move(*stats);
  co_return ipc::IpcResponse{std::move(ok)};
}

asio::awaitable<ipc::IpcResponse> migrate_session(const ipc::IpcRequest::MigrateGameSession& r,
                                                  const IpcServerState& state) {
  if (!state.engine) co_return unsupported(kNoEngine);
  auto bound = co_await state.engine->migrate_session(r.connection_id, r.path_id, r.new_bind_addr);
  if (!bound) co_return ipc::error_reply(to_ipc_error(bound.error()));
  ipc::IpcResponse::Ok ok;
  ok.message = "migrated to " + to_string(*bound);
  ok.connection_id = connection_id_text(r.connection_id);
  co_return ipc::IpcResponse{std::move(ok)};
}

ipc::IpcResponse status(const IpcServerState& state) {
  ipc::IpcResponse::Status s;
  if (state.safety) s.active_killswitches = state.safety->active_kill_switch_ids();
  s.interception_backend = state.interception_backend ? state.interception_backend() : std::string();
  s.version = std::string(ipc::kServiceVersion);
  if (state.engine) s.sessions = state.engine->snapshot_sessions();
  if (state.client_public_key) s.client_public_key = to_hex(*state.client_public_key);
  return ipc::IpcResponse{std::move(s)};
}

// The inventory with the manual sessions' paths laid over it, then the automatic sessions' roles.
std::vector<ipc::PhysicalInterfaceStatus> physical_interfaces(const IpcServerState& state) {
  std::vector<ipc::PhysicalInterfaceStatus> records = state.interface_inventory();
  hub::overlay_session_paths(records, state.engine->list_interface_status());
  if (state.automatic_interface_roles) hub::apply_interface_roles(records, state.automatic_interface_roles());
  return records;
}

// The handlers of dispatch_ipc_request, one per request kind.
using R = ipc::IpcRequest;

asio::awaitable<ipc::IpcResponse> answer(const R::StartGameSession& r, const IpcServerState& state) {
  return start_session(r, state);
}

asio::awaitable<ipc::IpcResponse> answer(const R::StopGameSession& r, const IpcServerState& state) {
  return stop_session(r, state);
}

asio::awaitable<ipc::IpcResponse> answer(const R::MigrateGameSession& r, const IpcServerState& state) {
  return migrate_session(r, state);
}

asio::awaitable<ipc::IpcResponse> answer(const R::GetRouteCapabilities&, const IpcServerState& state) {
  const bool on = state.route_policy_v2_enabled && state.route_policy_v2_enabled();
  co_return ipc::IpcResponse{ipc::IpcResponse::RouteCapabilities{2, on}};
}

asio::awaitable<ipc::IpcResponse> answer(const R::ListRouteProfiles&, const IpcServerState& state) {
  co_return state.route_profiles ? state.route_profiles->list_route_profiles() : unsupported(kNoRouteProfiles);
}

asio::awaitable<ipc::IpcResponse> answer(const R::SetRouteProfile& r, const IpcServerState& state) {
  co_return state.route_profiles ? state.route_profiles->set_route_profile(r.profile_id, r.enabled)
                                 : unsupported(kNoRouteProfiles);
}

asio::awaitable<ipc::IpcResponse> answer(const R::SetRoutePreferences& r, const IpcServerState& state) {
  co_return state.route_profiles ? state.route_profiles->set_route_preferences(r) : unsupported(kNoRouteProfiles);
}

asio::awaitable<ipc::IpcResponse> answer(const R::GetRouteProfile& r, const IpcServerState& state) {
  co_return state.route_profiles ? state.route_profiles->get_route_profile(r.profile_id)
                                 : unsupported(kNoRouteProfiles);
}

asio::awaitable<ipc::IpcResponse> answer(const R::GetStatus&, const IpcServerState& state) {
  co_return status(state);
}

asio::awaitable<ipc::IpcResponse> answer(const R::GetDatapathStats&, const IpcServerState& state) {
  if (!state.datapath_stats) co_return unsupported(kNoDatapathStats);
  co_return ipc::IpcResponse{state.datapath_stats()};
}

asio::awaitable<ipc::IpcResponse> answer(const R::GetSecurityEvents&, const IpcServerState& state) {
  // Without the safety service no kill-switch event was ever recorded; the engine adds its sessions' own.
  auto events = state.safety ? state.safety->list_security_events() : std::vector<ipc::SafetyEvent>{};
  if (state.engine) {
    auto more = state.engine->list_session_events();
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  co_return ipc::IpcResponse{ipc::IpcResponse::SecurityEvents{std::move(events)}};
}

asio::awaitable<ipc::IpcResponse> answer(const R::ListPhysicalInterfaces&, const IpcServerState& state) {
  if (!state.engine || !state.interface_inventory) co_return unsupported(kNoInterfaces);
  co_return ipc::IpcResponse{ipc::IpcResponse::PhysicalInterfacesStatus{physical_interfaces(state)}};
}

asio::awaitable<ipc::IpcResponse> answer(const R::Ping&, const IpcServerState&) {
  co_return ipc::pong_reply();
}

}  // namespace

bool token_matches(std::string_view configured, std::string_view presented) noexcept {
  if (configured.empty() || configured.size() != presented.size()) return false;
  return constant_time_equal(configured, presented);
}

SecretString session_token_in_effect(std::string_view requested) {
  const std::string_view trimmed = is_valid_utf8(requested) ? trim_white_space(requested) : requested;
  if (!trimmed.empty()) return SecretString(std::string(trimmed));
  Secret<16> fresh(random_array<16>());
  return SecretString(to_hex(fresh.span()));
}

IpcError to_ipc_error(const engine::EngineError& e) {
  return engine::to_service_error(e);
}

std::expected<engine::SessionParams, IpcError> build_session_request(const ipc::IpcRequest::StartGameSession& r,
                                                                     const std::vector<SocketAddress>& default_relays,
                                                                     SecretString session_token) {
  engine::SessionParams p;
  if (r.relay_addr) {
    p.relay = *r.relay_addr;
  } else if (!default_relays.empty()) {
    p.relay = default_relays.front();
  } else {
    return std::unexpected(IpcError::no_relay_endpoint());
  }
  if (r.secondary_relay_addr && *r.secondary_relay_addr == p.relay) {
    return std::unexpected(
        IpcError::invalid_request("secondary_relay_addr must differ from relay_addr (disjoint paths)"));
  }
  p.secondary_relay = r.secondary_relay_addr;
  p.fallback_relay = r.fallback_relay_addr;
  if (r.client_private_key && !trim_white_space(r.client_private_key->expose()).empty()) {
    auto key = read_key(r.client_private_key->expose());
    if (!key) return std::unexpected(key.error());
    p.client_keypair = crypto::derive_public_key(key->bytes());
  }
  auto relay_key = read_key(r.relay_public_key);
  if (!relay_key) return std::unexpected(relay_key.error());
  p.relay_public_key = relay_key->bytes();
  auto psk = read_key(r.session_psk.expose());
  if (!psk) return std::unexpected(psk.error());
  p.session_psk = std::move(*psk);
  p.session_token = std::move(session_token);
  p.game_name = r.game_name;
  p.pid = r.pid;
  p.connection_id = r.connection_id;
  return p;
}

asio::awaitable<ipc::IpcResponse> dispatch_ipc_request(const ipc::IpcRequest& request, const IpcServerState& state) {
  // One handler per kind, chosen by overload: a kind added without its handler does not compile, so no request
  // can fall through to another kind's answer.
  co_return co_await std::visit([&state](const auto& kind) { return answer(kind, state); }, request.kind);
}

bool answered_in_place(const ipc::IpcRequest& request) noexcept {
  return std::holds_alternative<ipc::IpcRequest::Ping>(request.kind) ||
         std::holds_alternative<ipc::IpcRequest::GetRouteCapabilities>(request.kind);
}

asio::awaitable<IpcFrameHandler::Reply> IpcRequestHandler::handle_frame(std::string frame) {
  // The whole envelope, request included, is read before the token is looked at.
  auto envelope = ipc::read_ipc_envelope(frame);
  if (!envelope) {
    const IpcError e = IpcError::invalid_request(envelope.error().to_string());
    co_return Reply{ipc::encode_ipc_response(ipc::error_reply(e)), true, false, e.message()};
  }
  if (!token_matches(state_->auth_token.expose(), envelope->token.expose())) {
    log::warn(kLogTarget, "IPC request with invalid token rejected");
    const IpcError e = IpcError::unauthorized();
    co_return Reply{ipc::encode_ipc_response(ipc::error_reply(e)), true, false, e.message()};
  }
  if (log::enabled(log::Level::debug, kLogTarget)) {
    log::debug(kLogTarget, "IPC request", {log::Field{"request", debug_string(envelope->request)}});
  }
  ipc::IpcResponse reply;
  if (!blocking_work_ || answered_in_place(envelope->request)) {
    reply = co_await dispatch_ipc_request(envelope->request, *state_);
  } else {
    reply = co_await asio::co_spawn(asio::make_strand(blocking_work_), dispatch_ipc_request(envelope->request, *state_),
                                    asio::use_awaitable);
  }
  co_return Reply{ipc::encode_ipc_response(reply), false, true, {}};
}

std::string IpcRequestHandler::failure_line(const ConnectionFailure& failure) {
  return ipc::encode_ipc_response(ipc::error_reply(connection_failure_error(failure)));
}

std::string IpcRequestHandler::failure_text(const ConnectionFailure& failure) {
  return connection_failure_error(failure).message();
}

IpcEventLine kill_switch_event_line(const ipc::SafetyEvent& event) {
  ipc::IpcResponse::KillSwitchTriggered k{event.game_id, event.game_name, event.reason, event.pid, event.action};
  return std::make_shared<const std::string>(ipc::encode_ipc_response(ipc::IpcResponse{std::move(k)}));
}

}  // namespace tervik::service
