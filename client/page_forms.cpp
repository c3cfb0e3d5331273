#include "client/page_forms.hpp"

#include <fmt/format.h>
#include <boost/mp11/algorithm.hpp>
#include <cmath>

#include "common/utf8.hpp"
#include "ipc/values.hpp"
#include "json/describe.hpp"

namespace tervik::client {
namespace {

// The status command's answer, as the page reads it; only ever written.
struct DaemonStatusPage {
  bool connected = false;
  std::optional<std::string> version;
  std::string interception_backend;
  std::vector<ipc::SessionStatus> sessions;
  std::string endpoint;
  std::string token_source;
  std::optional<std::string> error;
  std::optional<std::string> client_public_key;
};
BOOST_DESCRIBE_STRUCT(DaemonStatusPage, (),
                      (connected, version, interception_backend, sessions, endpoint, token_source, error,
                       client_public_key))

// The page's own records are written only; the page never sends them back.
using PageRecords =
    boost::mp11::mp_list<DaemonStatusPage, PathQuality, RouteHysteresis, ComparisonPath, RouteComparison>;

}  // namespace
}  // namespace tervik::client

namespace tervik::json {

template <class T>
requires(boost::mp11::mp_contains<client::PageRecords, T>::value) struct JsonRecord<T> : JsonWriteOnlyRecordDefaults {
};

}  // namespace tervik::json

namespace tervik::client {

void write_service_status(json::JsonWriter& w, const std::vector<ipc::SessionStatus>& sessions) {
  write_json(w, sessions);
}
void write_path_stats(json::JsonWriter& w, const std::vector<domain::PathStatsSnapshot>& paths) {
  write_json(w, paths);
}
void write_physical_interfaces(json::JsonWriter& w, const std::vector<ipc::PhysicalInterfaceStatus>& interfaces) {
  write_json(w, interfaces);
}
void write_pop_display(json::JsonWriter& w, const std::optional<ipc::PopDisplay>& pop) {
  w.key("pop");
  if (pop) {
    write_json(w, *pop);
  } else {
    w.null();
  }
}

void write_route_profile_summary(json::JsonWriter& w, const RouteProfilePage& page) {
  const ipc::RouteProfileSummary& s = page.summary;
  w.begin_object();
  json::write_member(w, "profile_id", s.profile_id);
  json::write_member(w, "enabled", s.enabled);
  json::write_member(w, "mode", s.mode);
  json::write_member(w, "reason", s.reason);
  json::write_member(w, "scope", s.scope);
  json::write_member(w, "observed_at_ms", s.observed_at_ms);
  json::write_member(w, "contract_version", page.contract_version);
  json::write_member(w, "automatic_flow_routing", page.automatic_flow_routing);
  json::write_member_if(w, "diagnostics", s.diagnostics);
  json::write_member(w, "effective", s.effective);
  json::write_member(w, "status_text", page.status_text);
  json::write_member(w, "exit_scope", s.exit_scope);
  json::write_member(w, "dual_route", s.dual_route);
  json::write_member(w, "dual_route_mode", s.dual_route_mode);
  json::write_member(w, "multi_internet", s.multi_internet);
  json::write_member(w, "sticky_direct_flows", s.sticky_direct_flows);
  w.end_object();
}

std::string daemon_status_json(const IpcTarget& target, const IpcCallResult& result) {
  const ipc::IpcResponse::Status* status = nullptr;
  if (result) status = std::get_if<ipc::IpcResponse::Status>(&result->reply.kind);
  DaemonStatusPage page{.connected = status != nullptr, .token_source = target.token_source};
  if (status) {
    page.version = status->version;
    page.interception_backend = status->interception_backend;
    page.sessions = status->sessions;
    page.endpoint = result->endpoint;
    page.client_public_key = status->client_public_key;
  } else {
    page.interception_backend = kUnavailableBackend;
    for (const auto& e : target.endpoints) {
      if (!page.endpoint.empty()) page.endpoint += " → ";
      page.endpoint += e;
    }
    page.error = result ? std::string(kUnexpectedStatusReply) : format_ipc_error(result.error());
  }
  json::JsonWriter w;
  json::write_record(w, page);
  return w.take();
}

std::optional<std::string> ping_daemon_json(const ipc::IpcResponse& reply) {
  const auto* pong = std::get_if<ipc::IpcResponse::Pong>(&reply.kind);
  if (!pong) return std::nullopt;
  json::JsonWriter w;
  w.value(pong->version);
  return w.take();
}

std::string route_comparison_json(const RouteComparison& c) {
  return json::to_json(c);
}

double round_one_decimal(double value) noexcept {
  return std::round(value * 10.0) / 10.0;
}

namespace {

std::optional<double> rounded(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return round_one_decimal(*v);
}

std::string pop_place(const ipc::RelayRouteDiagnostic& relay) {
  if (!relay.pop) return "Rota otimizada";
  const std::string_view city = trim_white_space(relay.pop->city);
  const std::string_view country = trim_white_space(relay.pop->country_code);
  if (city.empty() && country.empty()) return "Rota otimizada";
  if (city.empty()) return std::string(country);
  if (country.empty()) return std::string(city);
  return fmt::format("{}, {}", city, country);
}

}  // namespace

std::vector<ComparisonPath> comparison_paths(const std::vector<ipc::SessionStatus>& sessions,
                                             const std::optional<ipc::RouteProfileSummary>& profile) {
  std::vector<ComparisonPath> out;
  if (!sessions.empty() && sessions.front().stats.multipath && !sessions.front().stats.multipath->paths.empty()) {
    for (const auto& p : sessions.front().stats.multipath->paths) {
      ComparisonPath c;
      c.id = p.path_id;
      // Path numbers are 16-bit: the one after 65535 is 0.
      c.name =
          p.path_id == 0 ? "Caminho principal" : fmt::format("Caminho {}", static_cast<std::uint16_t>(p.path_id + 1));
      c.rtt_ms = rounded(p.srtt_ms);
      if (p.probes_acked + p.probes_lost != 0) c.loss_pct = rounded(p.loss_rate * 100.0);
      out.push_back(std::move(c));
    }
    return out;
  }
  if (profile && profile->diagnostics) {
    for (const auto& relay : profile->diagnostics->relays) {
      ComparisonPath c;
      c.id = relay.relay_id < 65536 ? static_cast<std::uint16_t>(relay.relay_id) : 0;
      c.name = pop_place(relay);
      c.rtt_ms = rounded(relay.total_ms ? relay.total_ms : relay.first_leg_ms);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::expected<std::uint64_t, std::string> read_connection_id(std::string_view text) {
  return ipc::parse_connection_id(text);
}

std::expected<ipc::MultiInternetMode, std::string> read_multi_internet_mode(const json::JsonValue& value) {
  ipc::MultiInternetMode out;
  if (auto s = read_json(value, out); !s) return std::unexpected(s.error().message);
  return out;
}

std::expected<domain::DualRouteMode, std::string> decode_dual_route_mode(const json::JsonValue& value) {
  domain::DualRouteMode out{};
  if (auto s = read_json(value, out); !s) return std::unexpected(s.error().message);
  return out;
}

TERVIK_JSON_WRITE_RECORD(PathQuality)
TERVIK_JSON_WRITE_RECORD(RouteHysteresis)
TERVIK_JSON_WRITE_RECORD(ComparisonPath)
TERVIK_JSON_WRITE_RECORD(RouteComparison)

}  // namespace tervik::client
