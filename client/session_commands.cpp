#include "client/session_commands.hpp"

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/game_detection.hpp"
#include "client/service_status.hpp"
#include "common/socket_address.hpp"
#include "common/utf8.hpp"
#include "ipc/response.hpp"
#include "ipc/values.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tervik::client {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kMaxCredentialsFile = 64 * 1024;
constexpr auto kSessionRequestLimit = std::chrono::milliseconds(4000);
constexpr std::uint16_t kDefaultRelayPort = 41100;

struct SessionCredentials {
  std::optional<SocketAddress> game_addr;
  std::optional<std::uint16_t> game_local_port;
  std::uint64_t connection_id = 0;
  std::string relay_public_key;
  SecretString session_psk;
  std::optional<SocketAddress> relay_addr;
  std::optional<SocketAddress> secondary_relay_addr;
  std::optional<SocketAddress> fallback_relay_addr;
  SecretString session_token;
  std::optional<SecretString> client_private_key;
};

json::JsonStatus read_credentials(const json::JsonValue& v, SessionCredentials& c) {
  return json::RecordReader("struct SessionCredentials")
      .optional("game_addr", c.game_addr)
      .optional("game_local_port", c.game_local_port)
      .required("connection_id", c.connection_id, &ipc::read_connection_id)
      .required("relay_public_key", c.relay_public_key)
      .required("session_psk", c.session_psk)
      .optional("relay_addr", c.relay_addr)
      .optional("secondary_relay_addr", c.secondary_relay_addr)
      .optional("fallback_relay_addr", c.fallback_relay_addr)
      .defaulted("session_token", c.session_token)
      .optional("client_private_key", c.client_private_key)
      .read(v);
}

bool is_hex_key(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.size() != 64) return false;
  for (char c : t) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<std::uint16_t> env_local_port(const Environment& env) {
  auto text = read_unicode_var(env, "TERVIK_GAME_LOCAL_PORT");
  if (!text) return std::nullopt;
  auto n = parse_unsigned_decimal(*text, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::string reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  if (http::int_to_status(status) == http::status::unknown) return "<unknown status code>";
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

std::string ok_reply_json(const ipc::IpcResponse& reply) {
  return ipc::encode_ipc_response(reply);
}

std::expected<ipc::IpcRequest::StartGameSession, std::string> parse_session_grant(
    const std::string& text, std::uint32_t pid, const std::string& game_name,
    const std::optional<SocketAddress>& game_addr, std::optional<std::uint16_t> local_port) {
  auto doc = json::parse_json(text);
  if (!doc) return std::unexpected("Resposta inválida do Control Plane: " + doc.error().to_string());
  const auto member = [&](std::string_view k) -> const json::JsonValue* {
    return doc->kind() == json::JsonKind::Object ? doc->find(k) : nullptr;
  };
  const json::JsonValue* cid = member("connection_id");
  if (!cid || cid->kind() != json::JsonKind::String)
    return std::unexpected(std::string("Control plane não retornou connection_id"));
  std::string_view digits = cid->as_string();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t connection_id = 0;
  bool valid = !digits.empty();
  for (char ch : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) valid = false;
  }
  if (valid) {
    const auto nz = digits.find_first_not_of('0');
    const std::string_view significant = nz == std::string_view::npos ? std::string_view{} : digits.substr(nz);
    valid = significant.size() <= 16;
    for (char ch : significant) {
      const int d = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
      connection_id = connection_id * 16 + static_cast<std::uint64_t>(d);
    }
  }
  if (!valid) return std::unexpected(std::string("Connection-ID retornado pelo control plane inválido"));
  const json::JsonValue* psk = member("session_psk");
  if (!psk || psk->kind() != json::JsonKind::String)
    return std::unexpected(std::string("Control plane não retornou session_psk"));
  const json::JsonValue* relays = member("relays");
  if (!relays || relays->kind() != json::JsonKind::Array)
    return std::unexpected(std::string("Control plane não retornou lista de relays"));
  if (relays->items().empty())
    return std::unexpected(std::string("Nenhum relay disponível retornado pelo control plane"));
  const auto relay_endpoint = [](const json::JsonValue& relay) -> std::optional<SocketAddress> {
    const json::JsonValue* ip = relay.kind() == json::JsonKind::Object ? relay.find("ipv4") : nullptr;
    if (!ip || ip->kind() != json::JsonKind::String) return std::nullopt;
    std::uint16_t port = kDefaultRelayPort;
    if (const json::JsonValue* p = relay.find("udp_port");
        p && p->kind() == json::JsonKind::Unsigned && p->as_unsigned() <= 65535)
      port = static_cast<std::uint16_t>(p->as_unsigned());
    return parse_socket_address(fmt::format("{}:{}", ip->as_string(), port));
  };
  const json::JsonValue& first = relays->items().front();
  const json::JsonValue* key = first.kind() == json::JsonKind::Object ? first.find("relay_static_pubkey") : nullptr;
  if (!key || key->kind() != json::JsonKind::String)
    return std::unexpected(std::string("Relay sem relay_static_pubkey"));
  const json::JsonValue* ip = first.find("ipv4");
  if (!ip || ip->kind() != json::JsonKind::String) return std::unexpected(std::string("Relay sem ipv4"));
  auto primary = relay_endpoint(first);
  if (!primary) return std::unexpected(std::string("Endereço de relay inválido"));
  ipc::IpcRequest::StartGameSession req;
  req.game_addr = game_addr;
  req.game_local_port = local_port;
  req.pid = pid;
  req.game_name = game_name;
  req.connection_id = connection_id;
  req.relay_public_key = key->as_string();
  req.session_psk = SecretString(psk->as_string());
  req.relay_addr = primary;
  if (relays->items().size() >= 2) req.secondary_relay_addr = relay_endpoint(relays->items()[1]);
  return req;
}

// The control plane's grant of a session, turned into a start request.
asio::awaitable<std::expected<ipc::IpcRequest::StartGameSession, std::string>> open_control_plane_session(
    ClientContext& ctx, std::uint32_t pid, const std::string& game_name, const std::optional<SocketAddress>& game_addr,
    std::optional<std::uint16_t> local_port) {
  StatusOutcome status = co_await get_status_with_autostart(ctx);
  if (status.status() == nullptr)
    co_return std::unexpected(std::string("Daemon offline; certifique-se de que o tervik-svc está em execução"));
  if (!status.status()->client_public_key)
    co_return std::unexpected(std::string("Daemon não informou chave pública de cliente"));
  if (!ctx.control_plane)
    co_return std::unexpected(std::string("Falha ao inicializar cliente HTTP: cliente HTTPS ausente"));
  const std::string base = control_plane_base_url(ctx.env);
  json::JsonWriter body;
  body.begin_object();
  body.key("client_public_key");
  body.value(*status.status()->client_public_key);
  body.key("game_addr");
  if (game_addr)
    body.value(to_string(*game_addr));
  else
    body.null();
  body.end_object();
  HttpExchange ex;
  ex.method = "POST";
  ex.url = control_plane_url(base, "/v1/routing/session");
  ex.headers.emplace_back("Content-Type", "application/json");
  ex.body = body.take();
  ex.limit = kSessionRequestLimit;
  auto reply = co_await ctx.control_plane->exchange(ex);
  if (!reply) co_return std::unexpected(fmt::format("Falha ao contatar Control Plane ({}): {}", base, reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(fmt::format("Control Plane recusou sessão (HTTP {} {}): {}", reply->status,
                                          reason_phrase(reply->status), to_utf8_lossy(reply->body)));
  }
  co_return parse_session_grant(reply->body, pid, game_name, game_addr, local_port);
}

}  // namespace

std::expected<ipc::IpcRequest, std::string> check_connection_id_arg(std::string_view text) {
  if (text.size() != 16) return std::unexpected(std::string("Connection-ID deve conter 16 dígitos hexadecimais"));
  std::uint64_t id = 0;
  for (char c : text) {
    int d = 0;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::unexpected(std::string("Connection-ID deve conter 16 dígitos hexadecimais"));
    id = id << 4 | static_cast<std::uint64_t>(d);
  }
  return ipc::IpcRequest{ipc::IpcRequest::StopGameSession{.connection_id = id}};
}

std::expected<ipc::IpcRequest::StartGameSession, std::string> build_start_session_request(
    std::string_view credentials_json, std::uint32_t pid, const std::string& game_name) {
  auto doc = json::parse_json(credentials_json);
  SessionCredentials c;
  if (!doc || !read_credentials(*doc, c))
    return std::unexpected(std::string("Arquivo de credenciais de sessão inválido"));
  const bool name_ok = is_valid_utf8(game_name) && !trim_white_space(game_name).empty() && game_name.size() <= 128;
  if (pid == 0 || !name_ok || c.connection_id == 0)
    return std::unexpected(std::string("PID, jogo ou Connection-ID inválido"));
  if (!is_hex_key(c.relay_public_key)) return std::unexpected(std::string("Chave pública do relay inválida"));
  if (!is_hex_key(c.session_psk.expose())) return std::unexpected(std::string("PSK de sessão inválida"));
  if (c.relay_addr && c.secondary_relay_addr && *c.relay_addr == *c.secondary_relay_addr)
    return std::unexpected(std::string("Os dois caminhos devem usar relays distintos"));
  ipc::IpcRequest::StartGameSession req;
  req.game_addr = c.game_addr;
  req.game_local_port = c.game_local_port;
  req.pid = pid;
  req.game_name = game_name;
  req.connection_id = c.connection_id;
  req.relay_public_key = c.relay_public_key;
  req.session_psk = std::move(c.session_psk);
  req.relay_addr = c.relay_addr;
  req.secondary_relay_addr = c.secondary_relay_addr;
  req.fallback_relay_addr = c.fallback_relay_addr;
  req.session_token = std::move(c.session_token);
  req.client_private_key = std::move(c.client_private_key);
  return req;
}

asio::awaitable<SessionAnswer> send_session_request(ClientContext& ctx, const ipc::IpcRequest& request) {
  auto [target, result] = co_await call_service(ctx, request);
  if (!result) co_return std::unexpected(format_ipc_error(result.error()));
  if (!std::holds_alternative<ipc::IpcResponse::Ok>(result->reply.kind))
    co_return std::unexpected(std::string("Resposta inesperada; consulte o status antes de repetir"));
  co_return ok_reply_json(result->reply);
}

asio::awaitable<SessionAnswer> start_game_session_flow(ClientContext& ctx, std::uint32_t pid, std::string game_name,
                                                       std::optional<std::string> game_addr_arg,
                                                       std::optional<std::uint16_t> local_port) {
  std::optional<SocketAddress> game_addr;
  std::optional<std::string> addr_text;
  if (game_addr_arg && !trim_white_space(*game_addr_arg).empty()) {
    addr_text = game_addr_arg;
  } else if (auto env_addr = read_unicode_var(ctx.env, "TERVIK_GAME_ADDR")) {
    addr_text = env_addr;
  }
  if (addr_text) {
    game_addr = parse_socket_address(*addr_text);
    if (!game_addr) co_return std::unexpected(std::string("Servidor inválido: use IPv4:porta"));
  }
  if (!local_port) local_port = env_local_port(ctx.env);
  if (local_port && *local_port == 0) co_return std::unexpected(std::string("Porta local deve estar entre 1 e 65535"));

  auto games = co_await detect_running_games(ctx);
  if (!games) co_return std::unexpected(std::move(games.error()));
  const bool running = std::any_of(games->begin(), games->end(),
                                   [&](const DetectedGame& g) { return g.pid == pid && g.name == game_name; });
  if (!running) co_return std::unexpected(std::string("Processo não detectado; atualize o catálogo antes de iniciar"));

  std::optional<ipc::IpcRequest::StartGameSession> request;
  const auto file = read_unicode_var(ctx.env, "TERVIK_UI_SESSION_FILE");
  std::error_code ec;
  if (file && std::filesystem::exists(*file, ec)) {
    const std::string path = *file;
    auto bytes = co_await ctx.blocking.run_blocking([&path]() -> std::optional<std::string> {
      std::ifstream in(path, std::ios::binary);
      if (!in) return std::nullopt;
      std::string text;
      text.resize(kMaxCredentialsFile + 1);
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      if (in.bad()) return std::nullopt;
      text.resize(static_cast<std::size_t>(in.gcount()));
      if (text.empty() && std::filesystem::is_directory(path)) return std::nullopt;
      return text;
    });
    if (!bytes) co_return std::unexpected(std::string("Não foi possível ler as credenciais de sessão"));
    auto built = build_start_session_request(*bytes, pid, game_name);
    if (!built && built.error() == "Arquivo de credenciais de sessão inválido")
      co_return std::unexpected(built.error());
    // The destination check comes before the credential checks.
    auto doc = json::parse_json(*bytes);
    SessionCredentials c;
    (void)read_credentials(*doc, c);
    if (game_addr && (!c.game_addr || *c.game_addr != *game_addr))
      co_return std::unexpected(std::string("Destino diferente do autorizado no arquivo de sessão"));
    if (!built) co_return std::unexpected(built.error());
    request = std::move(*built);
  } else {
    auto granted = co_await open_control_plane_session(ctx, pid, game_name, game_addr, local_port);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    request = std::move(*granted);
  }
  ipc::IpcRequest start{std::move(*request)};
  co_return co_await send_session_request(ctx, std::move(start));
}

}  // namespace tervik::client
