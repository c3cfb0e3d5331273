#pragma once
// Replies of the pipe: one JSON object per line, tagged by "type". The service encodes them; the desktop
// client and the benchmark tool decode them.
#include <boost/describe/class.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secure.hpp"
#include "ipc/datapath_stats.hpp"
#include "ipc/error.hpp"
#include "ipc/interfaces.hpp"
#include "ipc/route_profile.hpp"
#include "ipc/session_stats.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace tervik::ipc {

/// The version the service reports in status and pong replies.
inline constexpr std::string_view kServiceVersion = "3.0.1";

// The kinds live in their own namespace so each is a complete type before the variant that holds them.
namespace reply_kind {
struct Ok {
  std::string message;
  std::optional<std::string> connection_id;  // 16 lower-case hexadecimal digits; held as text
  std::optional<SecretString> session_token;
  std::optional<StatsSnapshot> stats;
};
BOOST_DESCRIBE_STRUCT(Ok, (), (message, connection_id, session_token, stats))
struct Status {
  std::string version;
  std::string interception_backend;
  std::vector<SessionStatus> sessions;
  std::vector<std::string> active_killswitches;  // omitted when empty; absent reads as empty
  std::optional<std::string> client_public_key;
};
BOOST_DESCRIBE_STRUCT(Status, (), (version, interception_backend, sessions, active_killswitches, client_public_key))
struct RouteProfile {
  RouteProfileSummary summary;  // its members follow "type" directly
};
struct RouteProfiles {
  std::vector<RouteProfileSummary> profiles;
};
BOOST_DESCRIBE_STRUCT(RouteProfiles, (), (profiles))
struct RouteCapabilities {
  std::uint16_t contract_version = 0;
  bool automatic_flow_routing = false;
};
BOOST_DESCRIBE_STRUCT(RouteCapabilities, (), (contract_version, automatic_flow_routing))
struct DatapathStats {
  std::vector<::tervik::ipc::DatapathStats> sessions;
  std::optional<CaptureStats> capture;  // null when absent
};
BOOST_DESCRIBE_STRUCT(DatapathStats, (), (sessions, capture))
struct Pong {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(Pong, (), (version))
struct PhysicalInterfacesStatus {
  std::vector<PhysicalInterfaceStatus> interfaces;
};
BOOST_DESCRIBE_STRUCT(PhysicalInterfacesStatus, (), (interfaces))
struct KillSwitchTriggered {
  std::string game_id;
  std::string game_name;
  std::string reason;
  std::uint32_t pid = 0;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(KillSwitchTriggered, (), (game_id, game_name, reason, pid, action))
struct SecurityEvents {
  std::vector<SafetyEvent> events;
};
BOOST_DESCRIBE_STRUCT(SecurityEvents, (), (events))
struct Error {
  std::string code;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(Error, (), (code, message))
}  // namespace reply_kind

struct IpcResponse {
  using Ok = reply_kind::Ok;
  using Status = reply_kind::Status;
  using RouteProfile = reply_kind::RouteProfile;
  using RouteProfiles = reply_kind::RouteProfiles;
  using RouteCapabilities = reply_kind::RouteCapabilities;
  using DatapathStats = reply_kind::DatapathStats;
  using Pong = reply_kind::Pong;
  using PhysicalInterfacesStatus = reply_kind::PhysicalInterfacesStatus;
  using KillSwitchTriggered = reply_kind::KillSwitchTriggered;
  using SecurityEvents = reply_kind::SecurityEvents;
  using Error = reply_kind::Error;

  using Kind = std::variant<Ok, Status, RouteProfile, RouteProfiles, RouteCapabilities, DatapathStats, Pong,
                            PhysicalInterfacesStatus, KillSwitchTriggered, SecurityEvents, Error>;
  Kind kind;
};

/// The "type" text of a reply ("ok", "status", ..., "error").
[[nodiscard]] std::string_view ipc_response_type(const IpcResponse& r) noexcept;

/// The JSON text of a reply without the line feed: "type" first, then the kind's members in order.
[[nodiscard]] std::string encode_ipc_response(const IpcResponse& r);
void write_json(json::JsonWriter& w, const IpcResponse& r);

/// Decodes one reply line (an object; the positional array form is accepted too). Unknown members are
/// ignored; the first failure ends decoding and nothing of the reply is kept.
[[nodiscard]] std::expected<IpcResponse, json::JsonError> read_ipc_response(std::string_view line);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, IpcResponse& out);

/// {code, message} of a service error.
[[nodiscard]] IpcResponse error_reply(const ServiceError& e);
/// A start refused by a remote kill switch.
[[nodiscard]] IpcResponse killswitch_active_reply(std::string_view game, std::string_view reason);
[[nodiscard]] inline IpcResponse pong_reply() {
  return IpcResponse{IpcResponse::Pong{std::string(kServiceVersion)}};
}

}  // namespace tervik::ipc
