#pragma once
// The engine of manual sessions as the IPC server reaches it: the parameters of one session and the small
// interface the request handling calls. The engine implements it; tests give their own.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/secure.hpp"
#include "common/socket_address.hpp"
#include "crypto/keypair.hpp"
#include "engine/engine_error.hpp"
#include "ipc/interfaces.hpp"
#include "ipc/session_stats.hpp"

namespace tervik::engine {

/// The engine's parameters of one manual session, built from a start request and the settings.
struct SessionParams {
  SocketAddress relay;
  std::optional<SocketAddress> secondary_relay;
  std::optional<SocketAddress> fallback_relay;
  std::array<std::uint8_t, 32> relay_public_key{};
  Secret<32> session_psk;
  SecretString session_token;
  std::optional<crypto::Keypair> client_keypair;  // none: the engine uses the service's own pair
  std::string game_name;
  std::uint32_t pid = 0;
  std::uint64_t connection_id = 0;
};

/// The engine of manual sessions, as the IPC server uses it.
class ManualSessionEngine {
 public:
  virtual ~ManualSessionEngine() = default;
  /// Refuses a second live session of the same id or pid, shakes hands with the relay, registers the process
  /// with interception and starts the session loop.
  virtual boost::asio::awaitable<std::expected<void, EngineError>> start_session(
      SessionParams params, std::optional<SocketAddress> game_addr, std::optional<std::uint16_t> game_local_port) = 0;
  /// Removes the session from the table, drains it and returns its final counters; SessionNotFound when the
  /// id is unknown.
  virtual boost::asio::awaitable<std::expected<ipc::StatsSnapshot, EngineError>> stop_session(std::uint64_t id) = 0;
  /// Asks the session loop to rebind; the address now bound, or the session's error.
  virtual boost::asio::awaitable<std::expected<SocketAddress, EngineError>> migrate_session(
      std::uint64_t id, std::uint16_t path_id, std::optional<SocketAddress> new_bind_addr) = 0;
  [[nodiscard]] virtual std::vector<ipc::SessionStatus> snapshot_sessions() = 0;
  [[nodiscard]] virtual std::vector<ipc::PhysicalInterfaceStatus> list_interface_status() = 0;
  /// Takes every session out of the table and stops them side by side; the number stopped.
  virtual boost::asio::awaitable<std::size_t> stop_all_sessions() = 0;
  /// Events of the sessions themselves (a relay that went silent), oldest first; none by default.
  [[nodiscard]] virtual std::vector<ipc::SafetyEvent> list_session_events() { return {}; }
};

}  // namespace tervik::engine
