#pragma once
// The session plan: the control plane's answer to a session request and to a renewal. Up to three relay paths
// (primary, secondary, standby) and paths to explore, each with its ingress relay, egress relay and admission grant;
// probe targets for measurement rounds; the routing table that belongs to the plan; issue and validity times.
#include <array>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/enum_text.hpp"
#include "common/socket_address.hpp"
#include "ipc/route_profile.hpp"
#include "json/decode.hpp"
#include "routing/route_policy_records.hpp"

namespace tervik::control {

enum class SelectionReason : std::uint8_t {
  best_relay,
  best_relay_estimated,
  manual_pin,
  failsafe_no_eligible_relay,
  failsafe_control_unavailable,
};
BOOST_DESCRIBE_ENUM(SelectionReason, best_relay, best_relay_estimated, manual_pin, failsafe_no_eligible_relay,
                    failsafe_control_unavailable)

enum class PathRole : std::uint8_t { primary, secondary, standby, explore };
BOOST_DESCRIBE_ENUM(PathRole, primary, secondary, standby, explore)

enum class ProbeScope : std::uint8_t { exact, regional, in_game };
BOOST_DESCRIBE_ENUM(ProbeScope, exact, regional, in_game)

enum class RelayTransport : std::uint8_t { rtp1, quic_datagram, quic_datagram_v2 };
BOOST_DESCRIBE_ENUM(RelayTransport, rtp1, quic_datagram, quic_datagram_v2)

/// Probe authorisation attached to a candidate.
struct ProbeTicket {
  SocketAddress target;
  std::string token;
  ProbeScope scope = ProbeScope::exact;
  std::uint64_t expires_at_ms = 0;
  std::uint32_t max_datagrams = 0;
  friend bool operator==(const ProbeTicket&, const ProbeTicket&) = default;
};
BOOST_DESCRIBE_STRUCT(ProbeTicket, (), (target, token, scope, expires_at_ms, max_datagrams))

/// The ingress relay of a path.
struct Candidate {
  std::uint32_t relay_id = 0;
  SocketAddress endpoint;
  RelayTransport transport = RelayTransport::quic_datagram_v2;
  std::string node_identity;  // the pin of the relay's leaf certificate
  std::optional<ProbeTicket> probe_ticket;
  std::optional<std::uint32_t> egress_p50_us;
  std::optional<std::string> region;
  std::optional<ipc::PopDisplay> display;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
BOOST_DESCRIBE_STRUCT(Candidate, (),
                      (relay_id, endpoint, transport, node_identity, probe_ticket, egress_p50_us, region, display))

/// One egress choice of a path: a JSON array of an unsigned 8-bit value and an unsigned 32-bit value, kept as sent.
using EgressOption = std::pair<std::uint8_t, std::uint32_t>;

struct PathPlan {
  PathRole role = PathRole::primary;
  Candidate ingress;
  std::uint32_t egress_relay_id = 0;
  std::string grant;  // presented to the ingress relay at admission
  std::optional<double> score_ms;
  std::optional<double> estimate_ms;
  std::vector<EgressOption> egress_options;
  friend bool operator==(const PathPlan&, const PathPlan&) = default;
};
BOOST_DESCRIBE_STRUCT(PathPlan, (), (role, ingress, egress_relay_id, grant, score_ms, estimate_ms, egress_options))

struct ProbeTargetV3 {
  SocketAddress target;
  routing::ProbeMethod method = routing::ProbeMethod::udp_echo;
  std::optional<SocketAddress> destination;
  friend bool operator==(const ProbeTargetV3&, const ProbeTargetV3&) = default;
};
BOOST_DESCRIBE_STRUCT(ProbeTargetV3, (), (target, method, destination))

/// The routing table that belongs to a plan.
struct RoutingTableRef {
  std::uint64_t version = 0;
  std::string sha256;
  std::string region;
  std::optional<std::string> cohort;
  std::string url_path;
  friend bool operator==(const RoutingTableRef&, const RoutingTableRef&) = default;
};
BOOST_DESCRIBE_STRUCT(RoutingTableRef, (), (version, sha256, region, cohort, url_path))

struct SessionPlan {
  std::string session_id;
  std::uint64_t policy_version = 0;
  std::uint64_t inventory_generation = 0;
  SelectionReason reason = SelectionReason::best_relay;
  std::optional<PathPlan> primary;
  std::optional<PathPlan> secondary;
  std::optional<PathPlan> standby;
  std::vector<PathPlan> explore;
  std::vector<ProbeTargetV3> probe_targets;
  std::optional<RoutingTableRef> routing_table;
  std::optional<std::string> session_token;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t valid_until_ms = 0;
  friend bool operator==(const SessionPlan&, const SessionPlan&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionPlan, (),
                      (session_id, policy_version, inventory_generation, reason, primary, secondary, standby, explore,
                       probe_targets, routing_table, session_token, issued_at_ms, valid_until_ms))

/// Decodes a session plan from a whole reply body. Strict: SessionPlan, PathPlan, RoutingTableRef, ProbeTargetV3 and
/// PopDisplay refuse unknown members; Candidate and ProbeTicket skip them (their values must still be well-formed).
/// Records may also be arrays of their values in declared order. Errors (the call fails with the text): the JSON
/// reader's messages, each ending " at line L column C" — "EOF while parsing a value", "trailing characters",
/// "missing field `x`", "duplicate field `x`", "unknown field `x`, expected ...", "invalid type: ...",
/// "invalid value: ...", "invalid length n, expected struct X with k elements", "unknown variant `x`, expected ...",
/// "expected value" (an enumeration given as anything but a string or its one-member object form),
/// "invalid socket address syntax", "recursion limit exceeded".
[[nodiscard]] std::expected<SessionPlan, json::JsonError> read_session_plan(std::string_view body);

}  // namespace tervik::control
