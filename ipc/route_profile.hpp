#pragma once
// Route-profile records of the pipe: a profile's switch and preferences, the route in effect for its game and
// the diagnostics of the last route decision.
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/interfaces.hpp"
#include "ipc/values.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace tervik::ipc {

enum class EffectiveRouteMode : std::uint8_t { Relay, FailsafeDirect, DirectExcluded, Idle };
BOOST_DESCRIBE_ENUM(EffectiveRouteMode, Relay, FailsafeDirect, DirectExcluded, Idle)

[[nodiscard]] std::string_view to_text(EffectiveRouteMode m) noexcept;
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, EffectiveRouteMode& out);
void write_json(json::JsonWriter& w, EffectiveRouteMode m);

/// Display data of a relay site; a closed record (unknown members refused).
struct PopDisplay {
  std::string name;
  std::string city;
  std::string country_code;
  std::string provider;
  bool is_on_net = false;
  bool ddos_protection = false;
  std::vector<std::string> ix_peering;  // omitted when empty
  friend bool operator==(const PopDisplay&, const PopDisplay&) = default;
};
BOOST_DESCRIBE_STRUCT(PopDisplay, (), (name, city, country_code, provider, is_on_net, ddos_protection, ix_peering))

struct EffectiveRoute {
  EffectiveRouteMode mode = EffectiveRouteMode::Idle;
  std::optional<std::uint32_t> relay_id;
  std::optional<std::string> region;
  std::optional<PopDisplay> pop;
  std::uint64_t since_ms = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(EffectiveRoute, (), (mode, relay_id, region, pop, since_ms, reason))

/// Equal when every member but since_ms is equal: a stored route is replaced only by a different one, so
/// since_ms keeps the instant of the last real change.
[[nodiscard]] bool operator==(const EffectiveRoute& a, const EffectiveRoute& b);

struct RelayRouteDiagnostic {
  std::uint32_t relay_id = 0;
  std::string endpoint;
  std::optional<std::string> region;
  std::optional<PopDisplay> pop;
  std::optional<double> first_leg_ms;  // omitted when absent; null when not finite (read back as absent)
  std::optional<double> egress_ms;
  std::optional<double> total_ms;
  std::optional<double> delta_vs_direct_ms;
  bool finalist = false;
  friend bool operator==(const RelayRouteDiagnostic&, const RelayRouteDiagnostic&) = default;
};
BOOST_DESCRIBE_STRUCT(RelayRouteDiagnostic, (),
                      (relay_id, endpoint, region, pop, first_leg_ms, egress_ms, total_ms, delta_vs_direct_ms,
                       finalist))

struct V4RoutingTelemetry {
  std::optional<std::uint64_t> routing_table_version;
  std::uint64_t routing_table_prefixes = 0;
  std::uint64_t dest_exit_decisions = 0;
  std::uint64_t egress_ref_flows = 0;
  std::uint64_t sdr_promotions = 0;
  std::uint64_t sdr_ping_evictions = 0;
  friend bool operator==(const V4RoutingTelemetry&, const V4RoutingTelemetry&) = default;
};
BOOST_DESCRIBE_STRUCT(V4RoutingTelemetry, (),
                      (routing_table_version, routing_table_prefixes, dest_exit_decisions, egress_ref_flows,
                       sdr_promotions, sdr_ping_evictions))

struct RouteProfileDiagnostics {
  std::optional<std::string> destination;
  std::optional<std::string> probe_target;
  std::optional<std::string> probe_method;
  std::optional<double> direct_p50_ms;
  std::vector<RelayRouteDiagnostic> relays;  // omitted when empty
  std::optional<MultiInternetStatus> multi_internet;
  std::optional<V4RoutingTelemetry> v4_routing;
  friend bool operator==(const RouteProfileDiagnostics&, const RouteProfileDiagnostics&) = default;
};
BOOST_DESCRIBE_STRUCT(RouteProfileDiagnostics, (),
                      (destination, probe_target, probe_method, direct_p50_ms, relays, multi_internet, v4_routing))

struct RouteProfileSummary {
  std::string profile_id;
  bool enabled = false;
  std::string mode;                                    // "direct", "relay_<id>", "failsafe_direct"
  std::string reason;                                  // snake_case reason
  std::optional<std::string> scope;                    // null when absent
  std::optional<std::uint64_t> observed_at_ms;         // null when absent
  std::optional<RouteProfileDiagnostics> diagnostics;  // omitted when absent
  std::optional<EffectiveRoute> effective;             // omitted when absent
  ExitScope exit_scope = ExitScope::automatic();
  bool dual_route = true;
  DualRouteMode dual_route_mode = DualRouteMode::Adaptive;
  MultiInternetMode multi_internet = MultiInternetMode::off();
  std::uint64_t sticky_direct_flows = 0;
  friend bool operator==(const RouteProfileSummary&, const RouteProfileSummary&) = default;
};
BOOST_DESCRIBE_STRUCT(RouteProfileSummary, (),
                      (profile_id, enabled, mode, reason, scope, observed_at_ms, diagnostics, effective, exit_scope,
                       dual_route, dual_route_mode, multi_internet, sticky_direct_flows))

[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, PopDisplay& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, EffectiveRoute& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, RelayRouteDiagnostic& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, V4RoutingTelemetry& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, RouteProfileDiagnostics& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, RouteProfileSummary& out);
/// Reads a summary whose members stand in an object beside others (the route_profile reply); `ignored` names
/// the member to skip ("type").
[[nodiscard]] json::JsonStatus read_route_profile_summary(const json::JsonValue& v, RouteProfileSummary& out,
                                                          std::string_view ignored, std::size_t array_offset);

void write_json(json::JsonWriter& w, const PopDisplay& v);
void write_json(json::JsonWriter& w, const EffectiveRoute& v);
void write_json(json::JsonWriter& w, const RelayRouteDiagnostic& v);
void write_json(json::JsonWriter& w, const V4RoutingTelemetry& v);
void write_json(json::JsonWriter& w, const RouteProfileDiagnostics& v);
void write_json(json::JsonWriter& w, const RouteProfileSummary& v);
/// The summary's members only, into an object the caller has opened.
void write_route_profile_members(json::JsonWriter& w, const RouteProfileSummary& v);

}  // namespace tervik::ipc
