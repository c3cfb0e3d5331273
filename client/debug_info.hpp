#pragma once
// The relay debug screen's one record: the capture in use, this machine's default routes, the game's UDP
// sockets, a summary of the service and its session, the game's server and the latencies the service knows.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/client_context.hpp"
#include "ipc/route_profile.hpp"

namespace tervik::client {

/// The lines of `ip route` output that name the default route or its gateway.
[[nodiscard]] std::string default_route_lines(std::string_view ip_route_output);
/// The description of the capture the service reports, by its backend name.
[[nodiscard]] std::string capture_description(std::string_view backend);
/// "Medição: ..." comparing the relayed and the direct route, or none without both figures.
[[nodiscard]] std::optional<std::string> route_verdict(std::optional<double> total_relay, std::optional<double> direct);
/// Mean of the "time=" / "time<" figures of ping output, none when it holds no reply.
[[nodiscard]] std::optional<double> mean_ping_ms(std::string_view ping_output);

/// The game's target server and, when it came from the game's own sockets, the host to ping for the direct
/// latency. A profile whose diagnostics name a destination (even an empty one) or a probe target decides the
/// target alone: then the sockets are not read and nothing is pinged (the service measured the direct route).
struct DebugTarget {
  std::optional<std::string> target;
  std::optional<std::string> ping_host;
};
[[nodiscard]] DebugTarget choose_debug_target(const ipc::RouteProfileDiagnostics* diagnostics,
                                              const std::vector<std::string>& game_sockets);
/// The first IPv4 endpoint of a game-socket line ("<game>: UDP <local> <remote> <pid>") outside this machine's
/// unspecified and loopback addresses, as "a.b.c.d:port"; none when no field qualifies.
[[nodiscard]] std::optional<std::string> socket_target(const std::vector<std::string>& game_sockets);

/// Never fails: a step that cannot run leaves its fixed text or null.
boost::asio::awaitable<std::string> get_debug_system_info(ClientContext& ctx);

}  // namespace tervik::client
