#pragma once
// The route profile commands, the physical interface list and the route comparison: each asks the service
// afresh and answers the page's JSON or one Portuguese text.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "client/client_context.hpp"
#include "client/page_forms.hpp"

namespace tervik::client {

inline constexpr std::string_view kUnexpectedProfileReply = "Resposta inesperada do perfil de rota";
inline constexpr std::string_view kNoRouteProfile = "Nenhum perfil de rota disponível no daemon";

using RouteProfileResult = std::expected<RouteProfilePage, std::string>;
using RouteProfileListResult = std::expected<std::vector<RouteProfilePage>, std::string>;

/// One profile with the capability fields and its status text.
boost::asio::awaitable<RouteProfileResult> fetch_route_profile(ClientContext& ctx, std::string profile_id);
/// Every profile in the service's order; when the list cannot be read, the catalog's games one by one.
boost::asio::awaitable<RouteProfileListResult> list_route_profiles_with_details(ClientContext& ctx);

[[nodiscard]] std::string route_profile_json(const RouteProfilePage& page);
[[nodiscard]] std::string route_profile_list_json(const std::vector<RouteProfilePage>& pages);

boost::asio::awaitable<std::expected<std::string, std::string>> set_route_profile(ClientContext& ctx,
                                                                                  const ipc::IpcRequest& change);
boost::asio::awaitable<std::expected<std::string, std::string>> list_physical_interfaces(ClientContext& ctx);

/// The profile that belongs to a game name (catalog id, name, a text holding the name, or an executable),
/// else the first enabled profile with relays, else the first enabled one.
[[nodiscard]] const RouteProfilePage* find_game_profile(const std::vector<RouteProfilePage>& profiles,
                                                        const std::optional<std::string>& name);
/// The relay candidate that stands for the optimised route of a profile.
[[nodiscard]] const ipc::RelayRouteDiagnostic* parse_relay_index(const ipc::RouteProfileSummary& profile);

/// The comparison built from a status (null when not connected) and the profiles.
[[nodiscard]] RouteComparison build_route_comparison(const ipc::IpcResponse::Status* status,
                                                     const std::vector<RouteProfilePage>& profiles,
                                                     const std::optional<std::string>& game_name);
boost::asio::awaitable<std::string> get_route_comparison(ClientContext& ctx, std::optional<std::string> game_name);

}  // namespace tervik::client
