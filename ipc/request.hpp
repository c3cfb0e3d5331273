#pragma once
// Requests of the pipe: what a local client asks of the service, one per line inside the envelope
// {token, request}. The request is a JSON object tagged by "type"; the service reads it, the desktop client
// and the benchmark tool write it.
#include <boost/describe/class.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/secure.hpp"
#include "common/socket_address.hpp"
#include "ipc/debug_print.hpp"
#include "ipc/values.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace tervik::ipc {

// The kinds live in their own namespace so each is a complete type before the variant that holds them.
namespace request_kind {
struct StartGameSession {
  std::optional<SocketAddress> game_addr;
  std::optional<std::uint16_t> game_local_port;
  std::uint32_t pid = 0;
  std::string game_name;
  std::uint64_t connection_id = 0;
  std::string relay_public_key;
  SecretString session_psk;
  std::optional<SocketAddress> relay_addr;
  std::optional<SocketAddress> secondary_relay_addr;
  std::optional<SocketAddress> fallback_relay_addr;
  SecretString session_token;  // empty when not given
  std::optional<SecretString> client_private_key;
};
BOOST_DESCRIBE_STRUCT(StartGameSession, (),
                      (game_addr, game_local_port, pid, game_name, connection_id, relay_public_key, session_psk,
                       relay_addr, secondary_relay_addr, fallback_relay_addr, session_token, client_private_key))
struct StopGameSession {
  std::uint64_t connection_id = 0;
};
BOOST_DESCRIBE_STRUCT(StopGameSession, (), (connection_id))
struct MigrateGameSession {
  std::uint64_t connection_id = 0;
  std::uint16_t path_id = 0;
  std::optional<SocketAddress> new_bind_addr;
};
BOOST_DESCRIBE_STRUCT(MigrateGameSession, (), (connection_id, path_id, new_bind_addr))
struct GetRouteCapabilities {};
struct ListRouteProfiles {};
struct SetRouteProfile {
  std::string profile_id;
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(SetRouteProfile, (), (profile_id, enabled))
struct SetRoutePreferences {
  std::string profile_id;
  std::optional<ExitScope> exit_scope;
  std::optional<bool> dual_route;
  std::optional<DualRouteMode> dual_route_mode;
  std::optional<MultiInternetMode> multi_internet;
};
BOOST_DESCRIBE_STRUCT(SetRoutePreferences, (), (profile_id, exit_scope, dual_route, dual_route_mode, multi_internet))
struct GetRouteProfile {
  std::string profile_id;
};
BOOST_DESCRIBE_STRUCT(GetRouteProfile, (), (profile_id))
struct GetStatus {};
struct GetDatapathStats {};
struct GetSecurityEvents {};
struct ListPhysicalInterfaces {};
struct Ping {};
}  // namespace request_kind

struct IpcRequest {
  using StartGameSession = request_kind::StartGameSession;
  using StopGameSession = request_kind::StopGameSession;
  using MigrateGameSession = request_kind::MigrateGameSession;
  using GetRouteCapabilities = request_kind::GetRouteCapabilities;
  using ListRouteProfiles = request_kind::ListRouteProfiles;
  using SetRouteProfile = request_kind::SetRouteProfile;
  using SetRoutePreferences = request_kind::SetRoutePreferences;
  using GetRouteProfile = request_kind::GetRouteProfile;
  using GetStatus = request_kind::GetStatus;
  using GetDatapathStats = request_kind::GetDatapathStats;
  using GetSecurityEvents = request_kind::GetSecurityEvents;
  using ListPhysicalInterfaces = request_kind::ListPhysicalInterfaces;
  using Ping = request_kind::Ping;

  using Kind = std::variant<StartGameSession, StopGameSession, MigrateGameSession, GetRouteCapabilities,
                            ListRouteProfiles, SetRouteProfile, SetRoutePreferences, GetRouteProfile, GetStatus,
                            GetDatapathStats, GetSecurityEvents, ListPhysicalInterfaces, Ping>;
  Kind kind;
};

/// The "type" tag of a request ("start_game_session", ..., "ping").
[[nodiscard]] std::string_view ipc_request_tag(const IpcRequest& r) noexcept;

/// One request line: the client's token and its request.
struct IpcEnvelope {
  SecretString token;
  IpcRequest request;
};
BOOST_DESCRIBE_STRUCT(IpcEnvelope, (), (token, request))

/// Reads a request (object tagged by "type" anywhere, or the positional array form); members a kind does not
/// name are ignored. Errors carry the reader's description and position; the service refuses the envelope.
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, IpcRequest& out);
[[nodiscard]] inline std::expected<IpcRequest, json::JsonError> read_ipc_request(const json::JsonValue& v) {
  IpcRequest r;
  if (auto s = read_json(v, r); !s) return std::unexpected(std::move(s.error()));
  return r;
}
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, IpcEnvelope& out);
/// Parses one frame's text as an envelope; the whole envelope is read before anyone looks at the token.
[[nodiscard]] std::expected<IpcEnvelope, json::JsonError> read_ipc_envelope(std::string_view frame);

/// The client's written form: "type" first, members in declared order, absent optionals left out, the
/// connection id as 16 hexadecimal digits, session_token and path_id always written.
void write_json(json::JsonWriter& w, const IpcRequest& r);
[[nodiscard]] std::string write_ipc_request(const IpcRequest& r);
/// {"token":...,"request":{...}} without the line feed.
[[nodiscard]] std::string write_ipc_envelope(std::string_view token, const IpcRequest& r);

/// Printed form for logs; the pre-shared key, the session token and a client private key print as
/// [REDACTED], the connection id as ConnectionId(decimal).
void debug_print(DebugFmt& f, const IpcRequest& r);

}  // namespace tervik::ipc
