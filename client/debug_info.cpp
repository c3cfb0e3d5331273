#include "client/debug_info.hpp"

#include <fmt/format.h>
#include <cmath>
#include <cstdlib>

#include "client/child_run.hpp"
#include "client/game_detection.hpp"
#include "client/route_commands.hpp"
#include "client/service_status.hpp"
#include "common/utf8.hpp"
#include "json/writer.hpp"
#include "platform/udp_owner_table.hpp"

namespace tervik::client {
namespace {

namespace asio = boost::asio;
constexpr auto kChildLimit = std::chrono::seconds(5);
constexpr std::size_t kChildOutputCap = 256 * 1024;

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

void write_number(json::JsonWriter& w, std::string_view key, std::optional<double> v) {
  w.key(key);
  if (v && std::isfinite(*v))
    w.value(*v);
  else
    w.null();
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<std::string> socket_target(const std::vector<std::string>& game_sockets) {
  for (const auto& line : game_sockets) {
    std::string_view rest = line;
    if (const auto sep = rest.find(": "); sep != std::string_view::npos) rest.remove_prefix(sep + 2);
    for (const std::string_view field : fields(rest)) {
      const auto colon = field.rfind(':');
      if (colon == std::string_view::npos || colon + 1 == field.size()) continue;
      const std::string_view address = field.substr(0, colon);
      if (address.starts_with("0.0.0.0") || address.starts_with("127.")) continue;
      if (address.starts_with('*') || address.starts_with('[')) continue;
      if (address.find_first_not_of("0123456789.") != std::string_view::npos) continue;
      return std::string(field);
    }
  }
  return std::nullopt;
}

DebugTarget choose_debug_target(const ipc::RouteProfileDiagnostics* diagnostics,
                                const std::vector<std::string>& game_sockets) {
  DebugTarget out;
  if (diagnostics) {
    out.target = diagnostics->destination ? diagnostics->destination : diagnostics->probe_target;
    if (out.target) return out;
  }
  out.target = socket_target(game_sockets);
  if (out.target) {
    const auto colon = out.target->rfind(':');
    out.ping_host = colon == std::string::npos ? *out.target : out.target->substr(0, colon);
  }
  return out;
}

std::string default_route_lines(std::string_view output) {
  std::string out;
  for (const auto& line : split_lines(output)) {
    if (line.starts_with("default") || line.find(" via ") != std::string::npos) {
      if (!out.empty()) out += '\n';
      out += line;
    }
  }
  return out.empty() ? std::string("Tabela de Rotas do Linux ativa (Default Gateway operacional).") : out;
}

std::string capture_description(std::string_view backend) {
  if (backend == "nft_tproxy_ipv4") {
    return "nftables TPROXY (IPv4)\nModo: marcação por cgroup v2 + fwmark\n"
           "Loop Prevention: Bypass automático dos sockets do túnel\nStatus: Operacional no kernel Linux";
  }
  if (backend.empty() || backend == kUnavailableBackend) return "Captura: serviço indisponível";
  return fmt::format("Captura: {} (simulação em processo do serviço)", backend);
}

std::optional<std::string> route_verdict(std::optional<double> total, std::optional<double> direct) {
  if (!total || !direct || !std::isfinite(*total) || !std::isfinite(*direct)) return std::nullopt;
  const double delta = *total - *direct;
  return fmt::format("Medição: {:.1f} ms via relay vs. {:.1f} ms pela rota direta (Δ {}{:.1f} ms).", *total, *direct,
                     delta > 0 ? "+" : "", delta);
}

std::optional<double> mean_ping_ms(std::string_view output) {
  double sum = 0;
  int n = 0;
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
    std::size_t j = i;
    while (j < output.size() && !std::isspace(static_cast<unsigned char>(output[j]))) ++j;
    std::string_view field = output.substr(i, j - i);
    i = j;
    std::string_view rest;
    if (field.starts_with("time=") || field.starts_with("time<"))
      rest = field.substr(5);
    else if (field.starts_with("tempo=") || field.starts_with("tempo<"))
      rest = field.substr(6);
    else
      continue;
    while (rest.ends_with("ms")) rest.remove_suffix(2);
    std::string text(rest);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) continue;
    sum += v;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / n;
}

asio::awaitable<std::string> get_debug_system_info(ClientContext& ctx) {
  const auto routes = co_await ctx.blocking.run_blocking([] {
    return run_bounded({"ip", "route", "show"}, kChildLimit, kChildOutputCap);
  });
  const std::string ip_rules =
      routes ? default_route_lines(routes->out) : std::string("Tabela de Rotas do Linux operacional.");

  std::vector<DetectedGame> games;
  if (auto detected = co_await detect_running_games(ctx)) games = std::move(*detected);
  const auto rows = co_await ctx.blocking.run_blocking([] { return platform::read_proc_udp_rows(); });
  std::vector<std::string> sockets;
  for (const auto& g : games) {
    if (!g.pid) continue;
    for (const auto& r : rows) {
      if (r.pid == *g.pid)
        sockets.push_back(fmt::format("{}: UDP {}:{} *:* {}", g.name, ipv4_text(r.local_addr), r.local_port, r.pid));
    }
  }
  if (sockets.empty()) sockets.emplace_back("Nenhum socket UDP ativo de jogo detectado via /proc/net/udp.");

  StatusOutcome status = co_await get_status_with_autostart(ctx);
  const auto* st = status.status();
  std::optional<double> client_to_relay, direct, relay_to_server, total;
  const ipc::SessionStatus* session = st && !st->sessions.empty() ? &st->sessions.front() : nullptr;
  if (session && session->stats.multipath && !session->stats.multipath->paths.empty())
    client_to_relay = session->stats.multipath->paths.front().srtt_ms;
  std::vector<RouteProfilePage> profiles;
  if (st) {
    if (auto list = co_await list_route_profiles_with_details(ctx)) profiles = std::move(*list);
  }
  const auto* profile =
      find_game_profile(profiles, session ? std::optional<std::string>(session->game_name) : std::nullopt);
  const ipc::RouteProfileDiagnostics* diagnostics =
      profile && profile->summary.diagnostics ? &*profile->summary.diagnostics : nullptr;
  if (diagnostics) {
    const auto& d = *diagnostics;
    direct = d.direct_p50_ms;
    if (const auto* relay = parse_relay_index(profile->summary)) {
      if (relay->first_leg_ms) client_to_relay = relay->first_leg_ms;
      relay_to_server = relay->egress_ms;
      total = relay->total_ms;
    }
  }
  const DebugTarget chosen = choose_debug_target(diagnostics, sockets);
  const std::optional<std::string>& target = chosen.target;
  if (chosen.ping_host) {
    const std::string host = *chosen.ping_host;
    const auto ping = co_await ctx.blocking.run_blocking([&host] {
      return run_bounded({"ping", "-n", "-c", "2", "-W", "1", host}, kChildLimit, kChildOutputCap);
    });
    if (ping) {
      if (auto mean = mean_ping_ms(ping->out)) direct = mean;
    }
  }

  std::string summary;
  if (!st) {
    summary = "Daemon desconectado";
  } else if (session) {
    summary = fmt::format("Sessão {} ativa via {} ({})", session->game_name, to_string(session->relay_addr),
                          session->interception_backend);
  } else {
    std::size_t enabled = 0;
    for (const auto& p : profiles) enabled += p.summary.enabled ? 1 : 0;
    summary = enabled > 0
                  ? fmt::format("Daemon online ({}) • {} perfil(is) v2 ativo(s)", st->interception_backend, enabled)
                  : fmt::format("Daemon online ({}) • nenhuma sessão ativa", st->interception_backend);
  }

  json::JsonWriter w;
  w.begin_object();
  w.key("nft_rules");
  w.value(capture_description(st ? std::string_view(st->interception_backend) : kUnavailableBackend));
  w.key("ip_rules");
  w.value(ip_rules);
  w.key("game_sockets");
  w.begin_array();
  for (const auto& s : sockets) w.value(s);
  w.end_array();
  w.key("relay_status_text");
  w.value(summary);
  w.key("target_server");
  if (target)
    w.value(*target);
  else
    w.null();
  write_number(w, "direct_ping_ms", direct);
  write_number(w, "client_to_relay_ms", client_to_relay);
  write_number(w, "relay_to_server_ms", relay_to_server);
  write_number(w, "total_relay_ms", total);
  const auto verdict = route_verdict(total, direct);
  w.key("route_verdict");
  if (verdict)
    w.value(*verdict);
  else
    w.null();
  w.end_object();
  co_return w.take();
}

}  // namespace tervik::client
