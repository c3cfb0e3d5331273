#include "client/page_commands.hpp"

#include <array>

#include "client/debug_info.hpp"
#include "client/game_detection.hpp"
#include "client/route_commands.hpp"
#include "client/service_status.hpp"
#include "client/session_commands.hpp"
#include "client/update_commands.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tervik::client {
namespace {

namespace asio = boost::asio;
using namespace std::string_view_literals;

constexpr std::array kCommands = {
    "get_daemon_status"sv,        "ping_daemon"sv,           "detect_games"sv,
    "start_game_session"sv,       "stop_game_session"sv,     "get_sla_status"sv,
    "request_privacy_erasure"sv,  "get_route_comparison"sv,  "list_route_profiles"sv,
    "get_route_profile"sv,        "set_route_profile"sv,     "set_route_preferences"sv,
    "list_physical_interfaces"sv, "get_debug_system_info"sv, "check_app_update"sv,
    "install_app_update"sv,
};
constexpr auto kSlaLimit = std::chrono::milliseconds(3000);
constexpr auto kErasureLimit = std::chrono::milliseconds(4000);

#define TERVIK_ARG(var, expr) \
  auto var = (expr);          \
  if (!var) co_return std::unexpected(std::move(var.error()))

// The control plane's body as the page's JSON: any JSON document, passed on whatever the HTTP status.
CommandAnswer json_body(const HttpReply& reply) {
  auto doc = json::parse_json(reply.body);
  if (!doc) return std::unexpected(doc.error().to_string());
  json::JsonWriter w;
  write_json(w, *doc);
  return w.take();
}

asio::awaitable<CommandAnswer> get_sla_status(ClientContext& ctx) {
  const std::string base = control_plane_base_url(ctx.env);
  if (!ctx.control_plane) co_return std::unexpected(std::string("cliente HTTPS ausente"));
  HttpExchange ex;
  ex.method = "GET";
  ex.url = control_plane_url(base, "/v1/sla/status");
  ex.limit = kSlaLimit;
  auto reply = co_await ctx.control_plane->exchange(ex);
  if (!reply) co_return std::unexpected("Falha ao conectar no Control Plane (" + base + "): " + reply.error());
  co_return json_body(*reply);
}

asio::awaitable<CommandAnswer> request_privacy_erasure(ClientContext& ctx, std::string identifier,
                                                       std::optional<std::string> reason,
                                                       std::optional<std::string> token) {
  const std::string base = control_plane_base_url(ctx.env);
  if (!ctx.control_plane) co_return std::unexpected(std::string("cliente HTTPS ausente"));
  HttpExchange ex;
  ex.method = "POST";
  ex.url = control_plane_url(base, "/v1/privacy/erasure");
  ex.limit = kErasureLimit;
  ex.headers.emplace_back("Content-Type", "application/json");
  if (token) {
    // A token that could end the header line would let the page write headers of its own.
    if (!is_safe_header_value(*token)) co_return std::unexpected(std::string("Token inválido"));
    ex.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  json::JsonWriter body;
  body.begin_object();
  body.key("identifier");
  body.value(identifier);
  body.key("reason");
  body.value(reason ? *reason : std::string("user_request"));
  body.end_object();
  ex.body = body.take();
  auto reply = co_await ctx.control_plane->exchange(ex);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return json_body(*reply);
}

}  // namespace

bool is_page_command(std::string_view name) noexcept {
  for (const auto c : kCommands) {
    if (c == name) return true;
  }
  return false;
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

asio::awaitable<CommandAnswer> run_page_command(ClientContext& ctx, std::string name, CommandPayload payload) {
  const CommandArgs args(name, payload);
  if (name == "get_daemon_status") {
    StatusOutcome s = co_await get_status_with_autostart(ctx);
    co_return daemon_status_json(s.target, s.result);
  }
  if (name == "ping_daemon") {
    ipc::IpcRequest request{ipc::IpcRequest::Ping{}};
    auto [target, result] = co_await call_service(ctx, std::move(request));
    if (!result) co_return std::unexpected(format_ipc_error(result.error()));
    if (auto v = ping_daemon_json(result->reply)) co_return *v;
    co_return std::unexpected(std::string("Resposta inesperada ao ping"));
  }
  if (name == "detect_games") {
    auto games = co_await detect_running_games(ctx);
    if (!games) co_return std::unexpected(std::move(games.error()));
    co_return detected_games_json(*games);
  }
  if (name == "start_game_session") {
    TERVIK_ARG(pid, args.required<std::uint32_t>("pid"));
    TERVIK_ARG(game_name, args.required<std::string>("gameName"));
    TERVIK_ARG(game_addr, args.optional<std::string>("gameAddr"));
    TERVIK_ARG(local_port, args.optional<std::uint16_t>("gameLocalPort"));
    co_return co_await start_game_session_flow(ctx, *pid, std::move(*game_name), std::move(*game_addr), *local_port);
  }
  if (name == "stop_game_session") {
    TERVIK_ARG(cid, args.required<std::string>("connectionId"));
    auto request = check_connection_id_arg(*cid);
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return co_await send_session_request(ctx, std::move(*request));
  }
  if (name == "get_sla_status") co_return co_await get_sla_status(ctx);
  if (name == "request_privacy_erasure") {
    TERVIK_ARG(identifier, args.required<std::string>("identifier"));
    TERVIK_ARG(reason, args.optional<std::string>("reason"));
    TERVIK_ARG(token, args.optional<std::string>("token"));
    co_return co_await request_privacy_erasure(ctx, std::move(*identifier), std::move(*reason), std::move(*token));
  }
  if (name == "get_route_comparison") {
    TERVIK_ARG(game, args.optional<std::string>("gameName"));
    co_return co_await get_route_comparison(ctx, std::move(*game));
  }
  if (name == "list_route_profiles") {
    auto list = co_await list_route_profiles_with_details(ctx);
    if (!list) co_return std::unexpected(std::move(list.error()));
    co_return route_profile_list_json(*list);
  }
  if (name == "get_route_profile") {
    TERVIK_ARG(id, args.optional<std::string>("profileId"));
    auto page = co_await fetch_route_profile(ctx, id->value_or("cs2"));
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return route_profile_json(*page);
  }
  if (name == "set_route_profile") {
    TERVIK_ARG(id, args.required<std::string>("profileId"));
    TERVIK_ARG(enabled, args.required<bool>("enabled"));
    ipc::IpcRequest change{ipc::IpcRequest::SetRouteProfile{.profile_id = std::move(*id), .enabled = *enabled}};
    co_return co_await set_route_profile(ctx, std::move(change));
  }
  if (name == "set_route_preferences") {
    TERVIK_ARG(id, args.required<std::string>("profileId"));
    TERVIK_ARG(exit_scope, args.optional<ipc::ExitScope>("exitScope"));
    TERVIK_ARG(dual_route, args.optional<bool>("dualRoute"));
    TERVIK_ARG(dual_mode, args.optional<domain::DualRouteMode>("dualRouteMode"));
    TERVIK_ARG(multi, args.optional<ipc::MultiInternetMode>("multiInternet"));
    ipc::IpcRequest change{ipc::IpcRequest::SetRoutePreferences{.profile_id = std::move(*id),
                                                                .exit_scope = std::move(*exit_scope),
                                                                .dual_route = *dual_route,
                                                                .dual_route_mode = *dual_mode,
                                                                .multi_internet = std::move(*multi)}};
    co_return co_await set_route_profile(ctx, std::move(change));
  }
  if (name == "list_physical_interfaces") co_return co_await list_physical_interfaces(ctx);
  if (name == "get_debug_system_info") co_return co_await get_debug_system_info(ctx);
  if (name == "check_app_update") {
    TERVIK_ARG(url, args.optional<std::string>("manifestUrl"));
    co_return co_await check_app_update(ctx, std::move(*url));
  }
  if (name == "install_app_update") {
    TERVIK_ARG(url, args.optional<std::string>("manifestUrl"));
    co_return co_await install_app_update(ctx, std::move(*url));
  }
  co_return std::unexpected(command_not_found(name));
}

}  // namespace tervik::client
