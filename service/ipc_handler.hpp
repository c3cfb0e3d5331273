#pragma once
// The request side of the IPC server: reads a frame as an envelope, checks its token, carries the request
// out against the service's state and encodes the one reply.
//
// Frame, envelope and token failures close the connection after their error reply; a request that fails is
// answered with its error reply and the connection stays open.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secure.hpp"
#include "common/socket_address.hpp"
#include "engine/manual_session_engine.hpp"
#include "hub/interface_inventory.hpp"
#include "hub/route_profile_service.hpp"
#include "ipc/error.hpp"
#include "ipc/request.hpp"
#include "ipc/response.hpp"
#include "safety/safety_service.hpp"
#include "service/ipc_server.hpp"

namespace tervik::service {

/// The IPC's error (codes and messages of the replies); the settings code has its own smaller one.
using IpcError = ::tervik::ipc::ServiceError;

/// The shared state every connection reads. Built once at start; read-only afterwards except through the
/// subsystems' own locks.
struct IpcServerState {
  SecretString auth_token;
  std::vector<SocketAddress> default_relays;
  /// The name the status reports for the interception backend.
  std::function<std::string()> interception_backend;
  /// The service's static public key, reported by the status.
  std::optional<std::array<std::uint8_t, 32>> client_public_key;
  /// True only when TERVIK_ROUTE_POLICY_V2 is exactly "1".
  std::function<bool()> route_policy_v2_enabled;
  /// The per-game and capture-wide datapath statistics; empty: not wired.
  std::function<ipc::IpcResponse::DatapathStats()> datapath_stats;
  std::shared_ptr<engine::ManualSessionEngine> engine;       // null: not wired
  std::shared_ptr<safety::SafetyService> safety;             // null: not wired
  std::shared_ptr<hub::RouteProfileService> route_profiles;  // null: not wired
  /// The machine's adapters as reply records, in inventory order; empty: not wired.
  std::function<std::vector<ipc::PhysicalInterfaceStatus>()> interface_inventory;
  /// The roles the automatic sessions' paths give adapters; empty: there are none.
  std::function<std::vector<hub::InterfaceRole>()> automatic_interface_roles;
};

/// True only when both tokens have the same non-zero length and every byte is equal; the comparison of
/// equal-length tokens takes the same time wherever they differ.
[[nodiscard]] bool token_matches(std::string_view configured, std::string_view presented) noexcept;

/// The session token in effect: the request's, trimmed, or 16 fresh random bytes as 32 hex digits.
[[nodiscard]] SecretString session_token_in_effect(std::string_view requested);

/// Builds the engine's parameters of a start request. Errors: NoRelayEndpoint; InvalidRequest for a
/// secondary relay equal to the relay and for keys that are not 64 hexadecimal digits.
[[nodiscard]] std::expected<engine::SessionParams, IpcError> build_session_request(
    const ipc::IpcRequest::StartGameSession& request, const std::vector<SocketAddress>& default_relays,
    SecretString session_token);

/// The reply's error for an engine error: the engine's kinds keep their reply codes and messages; a carried
/// tunnel, crypto or interception error keeps its own message and prints in its own debug form.
[[nodiscard]] IpcError to_ipc_error(const engine::EngineError& e);

/// Carries out one authenticated request; every failure becomes an error reply.
boost::asio::awaitable<ipc::IpcResponse> dispatch_ipc_request(const ipc::IpcRequest& request,
                                                              const IpcServerState& state);

/// True for the requests answered from the state alone (ping, route capabilities): they never wait on another
/// subsystem and run where their connection does.
[[nodiscard]] bool answered_in_place(const ipc::IpcRequest& request) noexcept;

/// The connection side's handler over the shared state.
class IpcRequestHandler final : public IpcFrameHandler {
 public:
  /// Every other request than those `answered_in_place` is carried out on a strand of `blocking_work` (the
  /// service's worker pool), so that connection threads only read, check and answer; without one, every
  /// request runs where its connection does.
  explicit IpcRequestHandler(std::shared_ptr<const IpcServerState> state,
                             boost::asio::any_io_executor blocking_work = {})
      : state_(std::move(state)), blocking_work_(std::move(blocking_work)) {}
  boost::asio::awaitable<Reply> handle_frame(std::string frame) override;
  [[nodiscard]] std::string failure_line(const ConnectionFailure& failure) override;
  [[nodiscard]] std::string failure_text(const ConnectionFailure& failure) override;

 private:
  std::shared_ptr<const IpcServerState> state_;
  boost::asio::any_io_executor blocking_work_;
};

/// The unsolicited line that tells authenticated clients a kill switch stopped a game.
[[nodiscard]] IpcEventLine kill_switch_event_line(const ipc::SafetyEvent& event);

}  // namespace tervik::service
