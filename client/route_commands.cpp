#include "client/route_commands.hpp"

#include <fmt/format.h>
#include <cmath>
#include <limits>

#include "client/builtin_catalog.hpp"
#include "client/route_labels.hpp"
#include "client/service_status.hpp"
#include "common/ascii_case.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"

namespace tervik::client {
namespace {

namespace asio = boost::asio;

// The failure text of one exchange whose reply was not the expected kind.
template <class Expected>
std::expected<const Expected*, std::string> expect_reply(const IpcCallResult& result) {
  if (!result) return std::unexpected(format_ipc_error(result.error()));
  const auto* reply = std::get_if<Expected>(&result->reply.kind);
  if (reply == nullptr) return std::unexpected(std::string(kUnexpectedProfileReply));
  return reply;
}

RouteProfilePage make_page(ipc::RouteProfileSummary summary, const ipc::IpcResponse::RouteCapabilities& caps) {
  RouteProfilePage page{.summary = std::move(summary),
                        .contract_version = caps.contract_version,
                        .automatic_flow_routing = caps.automatic_flow_routing};
  page.status_text = route_status_text(page.summary.effective);
  return page;
}

asio::awaitable<std::expected<ipc::IpcResponse::RouteCapabilities, std::string>> capabilities(ClientContext& ctx) {
  ipc::IpcRequest request{ipc::IpcRequest::GetRouteCapabilities{}};
  auto [target, result] = co_await call_service(ctx, std::move(request));
  auto caps = expect_reply<ipc::IpcResponse::RouteCapabilities>(result);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  co_return **caps;
}

std::optional<double> finite(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}
std::optional<double> round_to(std::optional<double> v, double scale) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return std::round(*v * scale) / scale;
}

}  // namespace

asio::awaitable<RouteProfileResult> fetch_route_profile(ClientContext& ctx, std::string profile_id) {
  auto caps = co_await capabilities(ctx);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  ipc::IpcRequest get{ipc::IpcRequest::GetRouteProfile{.profile_id = std::move(profile_id)}};
  auto [target, result] = co_await call_service(ctx, std::move(get));
  auto profile = expect_reply<ipc::IpcResponse::RouteProfile>(result);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return make_page((*profile)->summary, *caps);
}

asio::awaitable<RouteProfileListResult> list_route_profiles_with_details(ClientContext& ctx) {
  auto caps = co_await capabilities(ctx);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  ipc::IpcRequest request{ipc::IpcRequest::ListRouteProfiles{}};
  auto [target, result] = co_await call_service(ctx, std::move(request));
  std::vector<RouteProfilePage> pages;
  if (result) {
    if (const auto* list = std::get_if<ipc::IpcResponse::RouteProfiles>(&result->reply.kind)) {
      for (const auto& s : list->profiles) pages.push_back(make_page(s, *caps));
      co_return pages;
    }
  }
  // An older service without the list: ask for each game the client knows.
  for (const auto& game : kBuiltinGames) {
    ipc::IpcRequest one_request{ipc::IpcRequest::GetRouteProfile{.profile_id = std::string(game.id)}};
    auto [t, one] = co_await call_service(ctx, std::move(one_request));
    if (!one) continue;
    if (const auto* p = std::get_if<ipc::IpcResponse::RouteProfile>(&one->reply.kind))
      pages.push_back(make_page(p->summary, *caps));
  }
  if (pages.empty()) co_return std::unexpected(std::string(kNoRouteProfile));
  co_return pages;
}

std::string route_profile_json(const RouteProfilePage& page) {
  json::JsonWriter w;
  write_route_profile_summary(w, page);
  return w.take();
}

std::string route_profile_list_json(const std::vector<RouteProfilePage>& pages) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& p : pages) write_route_profile_summary(w, p);
  w.end_array();
  return w.take();
}

asio::awaitable<std::expected<std::string, std::string>> set_route_profile(ClientContext& ctx,
                                                                           const ipc::IpcRequest& change) {
  std::string profile_id;
  if (const auto* p = std::get_if<ipc::IpcRequest::SetRouteProfile>(&change.kind)) profile_id = p->profile_id;
  if (const auto* p = std::get_if<ipc::IpcRequest::SetRoutePreferences>(&change.kind)) profile_id = p->profile_id;
  auto [target, result] = co_await call_service(ctx, change);
  if (auto ok = expect_reply<ipc::IpcResponse::RouteProfile>(result); !ok)
    co_return std::unexpected(std::move(ok.error()));
  // The page always gets the profile as it stands now, with fresh capabilities and status text.
  auto page = co_await fetch_route_profile(ctx, std::move(profile_id));
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return route_profile_json(*page);
}

asio::awaitable<std::expected<std::string, std::string>> list_physical_interfaces(ClientContext& ctx) {
  ipc::IpcRequest request{ipc::IpcRequest::ListPhysicalInterfaces{}};
  auto [target, result] = co_await call_service(ctx, std::move(request));
  auto list = expect_reply<ipc::IpcResponse::PhysicalInterfacesStatus>(result);
  if (!list) co_return std::unexpected(std::move(list.error()));
  json::JsonWriter w;
  write_physical_interfaces(w, (*list)->interfaces);
  co_return w.take();
}

const RouteProfilePage* find_game_profile(const std::vector<RouteProfilePage>& profiles,
                                          const std::optional<std::string>& name) {
  const auto by_id = [&](std::string_view id) -> const RouteProfilePage* {
    for (const auto& p : profiles) {
      if (p.summary.profile_id == id) return &p;
    }
    return nullptr;
  };
  if (name) {
    const std::string needle = ascii_lower(is_valid_utf8(*name) ? trim_white_space(*name) : std::string_view(*name));
    const BuiltinGame* matched = nullptr;
    for (const auto& game : kBuiltinGames) {
      const std::string lname = ascii_lower(game.name);
      bool hit = game.id == needle || lname == needle || needle.find(lname) != std::string::npos;
      for (const auto exe : game.executables) hit = hit || exe == needle;
      if (hit) {
        matched = &game;
        break;
      }
    }
    if (matched) {
      if (const auto* p = by_id(matched->id)) return p;
    } else {
      for (const auto& p : profiles) {
        if (ascii_lower(p.summary.profile_id) == needle) return &p;
      }
    }
  }
  for (const auto& p : profiles) {
    if (p.summary.enabled && p.summary.diagnostics && !p.summary.diagnostics->relays.empty()) return &p;
  }
  for (const auto& p : profiles) {
    if (p.summary.enabled) return &p;
  }
  return nullptr;
}

const ipc::RelayRouteDiagnostic* parse_relay_index(const ipc::RouteProfileSummary& profile) {
  if (!profile.diagnostics) return nullptr;
  const auto& relays = profile.diagnostics->relays;
  std::optional<std::uint32_t> number;
  if (profile.effective && profile.effective->mode == ipc::EffectiveRouteMode::Relay && profile.effective->relay_id) {
    number = profile.effective->relay_id;
  } else if (profile.mode.starts_with("relay_")) {
    if (auto n =
            parse_unsigned_decimal(std::string_view(profile.mode).substr(6), std::numeric_limits<std::uint32_t>::max()))
      number = static_cast<std::uint32_t>(*n);
  }
  if (number) {
    for (const auto& r : relays) {
      if (r.relay_id == *number) return &r;
    }
  }
  const ipc::RelayRouteDiagnostic* best = nullptr;
  for (const auto& r : relays) {
    if (r.total_ms && (best == nullptr || *r.total_ms < *best->total_ms)) best = &r;
  }
  if (best) return best;
  return relays.empty() ? nullptr : &relays.front();
}

RouteComparison build_route_comparison(const ipc::IpcResponse::Status* status,
                                       const std::vector<RouteProfilePage>& profiles,
                                       const std::optional<std::string>& game_name) {
  RouteComparison c;
  c.game_name = game_name;
  c.hysteresis.state = "Aguardando medições reais";
  if (status == nullptr) {
    c.mode = "Sem medição";
    return c;
  }
  const ipc::SessionStatus* s = status->sessions.empty() ? nullptr : &status->sessions.front();
  if (!c.game_name && s) c.game_name = s->game_name;
  const RouteProfilePage* p = find_game_profile(profiles, c.game_name);
  const ipc::RelayRouteDiagnostic* r = p ? parse_relay_index(p->summary) : nullptr;
  const domain::MultipathSnapshot* mp = s && s->stats.multipath ? &*s->stats.multipath : nullptr;
  const domain::PathStatsSnapshot* q = nullptr;
  if (mp) {
    for (const auto& path : mp->paths) {
      if (path.path_id == mp->active_path && path.srtt_ms) {
        q = &path;
        break;
      }
    }
    if (!q) {
      for (const auto& path : mp->paths) {
        if (path.srtt_ms) {
          q = &path;
          break;
        }
      }
    }
  }
  std::optional<double> direct = p && p->summary.diagnostics ? p->summary.diagnostics->direct_p50_ms : std::nullopt;
  std::optional<double> optimized = r && r->total_ms ? r->total_ms : (q ? q->srtt_ms : std::nullopt);
  std::optional<double> jitter;
  if (s && s->stats.jitter_samples != 0) {
    jitter = static_cast<double>(s->stats.jitter_us) / 1000.0;
  } else if (q) {
    jitter = q->rttvar_ms;
  }
  std::optional<double> loss;
  if (q && q->probes_acked + q->probes_lost != 0) loss = q->loss_rate * 100.0;
  if (finite(direct) && *direct > 0 && finite(optimized)) {
    c.gain_pct = round_one_decimal((*direct - *optimized) / *direct * 100.0);
  }
  c.direct.rtt_ms = round_to(direct, 10.0);
  c.optimized.rtt_ms = round_to(optimized, 10.0);
  c.optimized.jitter_ms = round_to(jitter, 10.0);
  c.optimized.loss_pct = round_to(loss, 100.0);
  if (mp && mp->paths.empty()) {
    c.paths.clear();
  } else {
    std::vector<ipc::SessionStatus> first;
    if (s) first.push_back(*s);
    c.paths = comparison_paths(first, p ? std::optional<ipc::RouteProfileSummary>(p->summary) : std::nullopt);
  }
  if (mp) {
    c.mode = mp->mode == domain::MultipathMode::Inhibited
                 ? "Caminho único"
                 : fmt::format("Multi-caminho ({} caminhos)", mp->paths.size());
  } else if (p) {
    c.mode = p->status_text;
  } else if (s) {
    c.mode = "Sessão ativa: " + s->game_name;
  } else {
    c.mode = "Sem medição";
  }
  if (p) {
    c.hysteresis.state = p->status_text;
    c.hysteresis.sustained_samples =
        p->summary.effective && p->summary.effective->mode == ipc::EffectiveRouteMode::Relay ? 5 : 0;
  } else if (s) {
    c.hysteresis.state = "Sessão ativa";
    c.hysteresis.sustained_samples = 5;
  }
  return c;
}

asio::awaitable<std::string> get_route_comparison(ClientContext& ctx, std::optional<std::string> game_name) {
  StatusOutcome status = co_await get_status_with_autostart(ctx);
  std::vector<RouteProfilePage> profiles;
  if (status.status() != nullptr) {
    if (auto list = co_await list_route_profiles_with_details(ctx)) profiles = std::move(*list);
  }
  co_return route_comparison_json(build_route_comparison(status.status(), profiles, game_name));
}

}  // namespace tervik::client
