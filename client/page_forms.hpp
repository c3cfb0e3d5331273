#pragma once
// The JSON the desktop client's native side hands to its web page, built from the service's replies, and the
// readers of the few service values the page sends back.
//
// Records the page shows as the service sent them are written with their IPC writers; the forms here are the
// page's own: the daemon status, the route-profile summary with its three added members, the route
// comparison and its parts.
#include <boost/describe/class.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ipc_client_error.hpp"
#include "client/ipc_token.hpp"
#include "client/pipe_client.hpp"
#include "ipc/response.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tervik::client {

inline constexpr std::string_view kUnavailableBackend = "Indisponível";
inline constexpr std::string_view kUnexpectedStatusReply = "Resposta inesperada ao consultar status";

/// The sessions of a status reply, as the service wrote them.
void write_service_status(json::JsonWriter& w, const std::vector<ipc::SessionStatus>& sessions);
void write_path_stats(json::JsonWriter& w, const std::vector<domain::PathStatsSnapshot>& paths);
void write_physical_interfaces(json::JsonWriter& w, const std::vector<ipc::PhysicalInterfaceStatus>& interfaces);
void write_pop_display(json::JsonWriter& w, const std::optional<ipc::PopDisplay>& pop);

/// The page form of a route-profile summary: the IPC members in order, contract_version and
/// automatic_flow_routing (from the route capabilities reply) after observed_at_ms, effective always written
/// (null when absent), status_text before the preferences.
struct RouteProfilePage {
  ipc::RouteProfileSummary summary;
  std::uint16_t contract_version = 0;
  bool automatic_flow_routing = false;
  std::string status_text;
};
void write_route_profile_summary(json::JsonWriter& w, const RouteProfilePage& page);

/// The status command's answer: connected with the status reply, or not connected with the reason.
[[nodiscard]] std::string daemon_status_json(const IpcTarget& target, const IpcCallResult& result);
/// The ping command's answer: the pong's version as a JSON string; nullopt when the reply is not a pong.
[[nodiscard]] std::optional<std::string> ping_daemon_json(const ipc::IpcResponse& reply);

// The route comparison's records: members in the page's order; a number that is absent or not finite is null.
struct PathQuality {
  std::optional<double> rtt_ms;
  std::optional<double> jitter_ms;
  std::optional<double> loss_pct;
};
BOOST_DESCRIBE_STRUCT(PathQuality, (), (rtt_ms, jitter_ms, loss_pct))
struct RouteHysteresis {
  std::string state;
  double min_gain_ms = 8.0;
  std::uint32_t required_samples = 5;
  std::uint32_t sustained_samples = 0;
};
BOOST_DESCRIBE_STRUCT(RouteHysteresis, (), (state, min_gain_ms, required_samples, sustained_samples))
struct ComparisonPath {
  std::uint16_t id = 0;
  std::string name;
  std::string network;
  std::optional<double> rtt_ms;
  std::optional<double> loss_pct;
  std::optional<double> rate_mbps;
};
BOOST_DESCRIBE_STRUCT(ComparisonPath, (), (id, name, network, rtt_ms, loss_pct, rate_mbps))
struct RouteComparison {
  std::optional<std::string> game_name;
  PathQuality direct;
  PathQuality optimized;
  std::string mode;
  std::optional<double> gain_pct;
  RouteHysteresis hysteresis;
  std::vector<ComparisonPath> paths;
};
BOOST_DESCRIBE_STRUCT(RouteComparison, (), (game_name, direct, optimized, mode, gain_pct, hysteresis, paths))

void write_json(json::JsonWriter& w, const PathQuality& v);
void write_json(json::JsonWriter& w, const RouteHysteresis& v);
void write_json(json::JsonWriter& w, const ComparisonPath& v);
void write_json(json::JsonWriter& w, const RouteComparison& v);
[[nodiscard]] std::string route_comparison_json(const RouteComparison& c);

/// The comparison's paths: the first listed session's multipath paths when it has any; else the profile's
/// relay diagnostics; else none.
[[nodiscard]] std::vector<ComparisonPath> comparison_paths(const std::vector<ipc::SessionStatus>& sessions,
                                                           const std::optional<ipc::RouteProfileSummary>& profile);

/// round(value × 10) / 10, halves away from zero.
[[nodiscard]] double round_one_decimal(double value) noexcept;

/// Readers of values the page sends back. Errors are the texts the page shows.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_connection_id(std::string_view text);
[[nodiscard]] std::expected<ipc::MultiInternetMode, std::string> read_multi_internet_mode(const json::JsonValue& value);
[[nodiscard]] std::expected<domain::DualRouteMode, std::string> decode_dual_route_mode(const json::JsonValue& value);

}  // namespace tervik::client
