#pragma once
// Session statistics records of the pipe: the state and traffic of the engine's relay sessions, written into
// the status reply and the reply to a session stop.
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_address.hpp"
#include "domain/multipath_snapshot.hpp"
#include "ipc/debug_print.hpp"
#include "ipc/interfaces.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace tervik::ipc {

enum class SessionState : std::uint8_t { Active, Draining, Closed };  // "active", "draining", "closed"
using domain::InhibitReason;
using domain::MultipathMode;
using domain::MultipathPolicy;
using domain::MultipathSnapshot;
using domain::PathState;
using domain::PathStatsSnapshot;
BOOST_DESCRIBE_ENUM(SessionState, Active, Draining, Closed)

[[nodiscard]] std::string_view to_text(SessionState v) noexcept;

[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, SessionState& out);
void write_json(json::JsonWriter& w, SessionState v);
void debug_print(DebugFmt& f, SessionState v);     // Active, Draining, Closed
void debug_print(DebugFmt& f, MultipathMode v);    // Redundant, Inhibited
void debug_print(DebugFmt& f, MultipathPolicy v);  // LowestLatencyFirst, ...
void debug_print(DebugFmt& f, InhibitReason v);    // CorrelatedLoss, QueuingDelay, UplinkSaturation
void debug_print(DebugFmt& f, PathState v);        // Unknown, Up, Down, Draining

struct StatsSnapshot {
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t tx_wire_bytes = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t rx_wire_bytes = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t rx_duplicates = 0;
  std::uint64_t tx_redundant_copies = 0;
  std::uint64_t delivery_dropped = 0;
  double jitter_us = 0.0;
  std::uint64_t jitter_samples = 0;
  std::optional<MultipathSnapshot> multipath;  // omitted when absent
  friend bool operator==(const StatsSnapshot&, const StatsSnapshot&) = default;
};
BOOST_DESCRIBE_STRUCT(StatsSnapshot, (),
                      (tx_packets, tx_bytes, tx_wire_bytes, tx_errors, rx_packets, rx_bytes, rx_wire_bytes, rx_dropped,
                       rx_duplicates, tx_redundant_copies, delivery_dropped, jitter_us, jitter_samples, multipath))

struct SessionStatus {
  std::uint64_t connection_id = 0;  // 16 lower-case hexadecimal digits on the wire
  std::uint32_t pid = 0;
  std::string game_name;
  SocketAddress relay_addr;
  std::optional<SocketAddress> secondary_relay_addr;  // omitted when absent
  SessionState state = SessionState::Active;
  std::string interception_backend;
  std::uint64_t uptime_ms = 0;
  StatsSnapshot stats;
  std::string transport = "udp";
  /// Handshakes run again after the relay went silent on every path; omitted before the first.
  std::optional<std::uint64_t> rehandshakes;
  /// Why a session ended by itself (its relay could not be reached again); omitted otherwise.
  std::optional<std::string> end_reason;
  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionStatus, (),
                      (connection_id, pid, game_name, relay_addr, secondary_relay_addr, state, interception_backend,
                       uptime_ms, stats, transport, rehandshakes, end_reason))

[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, StatsSnapshot& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, SessionStatus& out);
void write_json(json::JsonWriter& w, const StatsSnapshot& v);
void write_json(json::JsonWriter& w, const SessionStatus& v);
void debug_print(DebugFmt& f, const PathStatsSnapshot& v);
void debug_print(DebugFmt& f, const MultipathSnapshot& v);
void debug_print(DebugFmt& f, const StatsSnapshot& v);

}  // namespace tervik::ipc

// The JSON forms of the domain's multipath records the pipe carries (the enumerations by their snake_case text).
// They live with the JSON readers and writers, where lookup by argument finds them: no argument belongs to ipc.
namespace tervik::json {

[[nodiscard]] JsonStatus read_json(const JsonValue& v, domain::MultipathMode& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, domain::MultipathPolicy& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, domain::InhibitReason& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, domain::PathState& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, domain::PathStatsSnapshot& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, domain::MultipathSnapshot& out);
void write_json(JsonWriter& w, domain::MultipathMode v);
void write_json(JsonWriter& w, domain::MultipathPolicy v);
void write_json(JsonWriter& w, domain::InhibitReason v);
void write_json(JsonWriter& w, domain::PathState v);
void write_json(JsonWriter& w, const domain::PathStatsSnapshot& v);
void write_json(JsonWriter& w, const domain::MultipathSnapshot& v);

}  // namespace tervik::json
