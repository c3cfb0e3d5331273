#pragma once
// The relay debug screen's one record: the capture in use, this machine's default routes, the game's UDP
// sockets, a summary of the service and its session, the game's server and the latencies the service knows.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/client_context.hpp"

namespace tervik::client {

/// The lines of `ip route` output that name the default route or its gateway.
[[nodiscard]] std::string default_route_lines(std::string_view ip_route_output);
/// The description of the capture the service reports, by its backend name.
[[nodiscard]] std::string capture_description(std::string_view backend);
/// "Medição: ..." comparing the relayed and the direct route, or none without both figures.
[[nodiscard]] std::optional<std::string> route_verdict(std::optional<double> total_relay, std::optional<double> direct);
/// Mean of the "time=" / "time<" figures of ping output, none when it holds no reply.
[[nodiscard]] std::optional<double> mean_ping_ms(std::string_view ping_output);

/// Never fails: a step that cannot run leaves its fixed text or null.
boost::asio::awaitable<std::string> get_debug_system_info(ClientContext& ctx);

}  // namespace tervik::client
