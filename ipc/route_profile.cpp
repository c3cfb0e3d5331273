#include "ipc/route_profile.hpp"

namespace tervik {

namespace {
constexpr std::string_view kRouteModes[] = {"relay", "failsafe_direct", "direct_excluded", "idle"};

RecordReader summary_reader(RouteProfileSummary& out) {
  RecordReader r("struct RouteProfileSummary");
  r.required("profile_id", out.profile_id)
      .required("enabled", out.enabled)
      .required("mode", out.mode)
      .required("reason", out.reason)
      .optional("scope", out.scope)
      .optional("observed_at_ms", out.observed_at_ms)
      .optional("diagnostics", out.diagnostics)
      .optional("effective", out.effective)
      .defaulted("exit_scope", out.exit_scope)
      .defaulted("dual_route", out.dual_route)
      .defaulted("dual_route_mode", out.dual_route_mode)
      .defaulted("multi_internet", out.multi_internet)
      .defaulted("sticky_direct_flows", out.sticky_direct_flows);
  return r;
}
}  // namespace

std::string_view to_text(EffectiveRouteMode m) noexcept {
  return kRouteModes[static_cast<std::size_t>(m)];
}

JsonStatus read_json(const JsonValue& v, EffectiveRouteMode& out) {
  auto i = read_unit_enum(v, kRouteModes);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<EffectiveRouteMode>(*i);
  return {};
}

void write_json(JsonWriter& w, EffectiveRouteMode m) {
  w.value(to_text(m));
}

bool operator==(const EffectiveRoute& a, const EffectiveRoute& b) {
  return a.mode == b.mode && a.relay_id == b.relay_id && a.region == b.region && a.pop == b.pop && a.reason == b.reason;
}

JsonStatus read_json(const JsonValue& v, PopDisplay& out) {
  return RecordReader("struct PopDisplay", UnknownMembers::Refuse)
      .required("name", out.name)
      .required("city", out.city)
      .required("country_code", out.country_code)
      .required("provider", out.provider)
      .required("is_on_net", out.is_on_net)
      .required("ddos_protection", out.ddos_protection)
      .defaulted("ix_peering", out.ix_peering)
      .read(v);
}

void write_json(JsonWriter& w, const PopDisplay& v) {
  w.begin_object();
  write_member(w, "name", v.name);
  write_member(w, "city", v.city);
  write_member(w, "country_code", v.country_code);
  write_member(w, "provider", v.provider);
  write_member(w, "is_on_net", v.is_on_net);
  write_member(w, "ddos_protection", v.ddos_protection);
  write_member_if_any(w, "ix_peering", v.ix_peering);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, EffectiveRoute& out) {
  return RecordReader("struct EffectiveRoute")
      .required("mode", out.mode)
      .optional("relay_id", out.relay_id)
      .optional("region", out.region)
      .optional("pop", out.pop)
      .required("since_ms", out.since_ms)
      .required("reason", out.reason)
      .read(v);
}

void write_json(JsonWriter& w, const EffectiveRoute& v) {
  w.begin_object();
  write_member(w, "mode", v.mode);
  write_member_if(w, "relay_id", v.relay_id);
  write_member_if(w, "region", v.region);
  write_member_if(w, "pop", v.pop);
  write_member(w, "since_ms", v.since_ms);
  write_member(w, "reason", v.reason);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, RelayRouteDiagnostic& out) {
  return RecordReader("struct RelayRouteDiagnostic")
      .required("relay_id", out.relay_id)
      .required("endpoint", out.endpoint)
      .optional("region", out.region)
      .optional("pop", out.pop)
      .optional("first_leg_ms", out.first_leg_ms)
      .optional("egress_ms", out.egress_ms)
      .optional("total_ms", out.total_ms)
      .optional("delta_vs_direct_ms", out.delta_vs_direct_ms)
      .defaulted("finalist", out.finalist)
      .read(v);
}

void write_json(JsonWriter& w, const RelayRouteDiagnostic& v) {
  w.begin_object();
  write_member(w, "relay_id", v.relay_id);
  write_member(w, "endpoint", v.endpoint);
  write_member_if(w, "region", v.region);
  write_member_if(w, "pop", v.pop);
  write_member_if(w, "first_leg_ms", v.first_leg_ms);  // a non-finite value is written as null
  write_member_if(w, "egress_ms", v.egress_ms);
  write_member_if(w, "total_ms", v.total_ms);
  write_member_if(w, "delta_vs_direct_ms", v.delta_vs_direct_ms);
  write_member(w, "finalist", v.finalist);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, V4RoutingTelemetry& out) {
  return RecordReader("struct V4RoutingTelemetry")
      .optional("routing_table_version", out.routing_table_version)
      .defaulted("routing_table_prefixes", out.routing_table_prefixes)
      .defaulted("dest_exit_decisions", out.dest_exit_decisions)
      .defaulted("egress_ref_flows", out.egress_ref_flows)
      .defaulted("sdr_promotions", out.sdr_promotions)
      .defaulted("sdr_ping_evictions", out.sdr_ping_evictions)
      .read(v);
}

void write_json(JsonWriter& w, const V4RoutingTelemetry& v) {
  w.begin_object();
  write_member_if(w, "routing_table_version", v.routing_table_version);
  write_member(w, "routing_table_prefixes", v.routing_table_prefixes);
  write_member(w, "dest_exit_decisions", v.dest_exit_decisions);
  write_member(w, "egress_ref_flows", v.egress_ref_flows);
  write_member(w, "sdr_promotions", v.sdr_promotions);
  write_member(w, "sdr_ping_evictions", v.sdr_ping_evictions);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, RouteProfileDiagnostics& out) {
  return RecordReader("struct RouteProfileDiagnostics")
      .optional("destination", out.destination)
      .optional("probe_target", out.probe_target)
      .optional("probe_method", out.probe_method)
      .optional("direct_p50_ms", out.direct_p50_ms)
      .defaulted("relays", out.relays)
      .optional("multi_internet", out.multi_internet)
      .optional("v4_routing", out.v4_routing)
      .read(v);
}

void write_json(JsonWriter& w, const RouteProfileDiagnostics& v) {
  // A diagnostics record with nothing present is written as {} (the writer gives that without a special case).
  w.begin_object();
  write_member_if(w, "destination", v.destination);
  write_member_if(w, "probe_target", v.probe_target);
  write_member_if(w, "probe_method", v.probe_method);
  write_member_if(w, "direct_p50_ms", v.direct_p50_ms);
  write_member_if_any(w, "relays", v.relays);
  write_member_if(w, "multi_internet", v.multi_internet);
  write_member_if(w, "v4_routing", v.v4_routing);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, RouteProfileSummary& out) {
  return summary_reader(out).read(v);
}

JsonStatus read_route_profile_summary(const JsonValue& v, RouteProfileSummary& out, std::string_view ignored,
                                      std::size_t array_offset) {
  return summary_reader(out).ignore(ignored).read(v, array_offset);
}

void write_route_profile_members(JsonWriter& w, const RouteProfileSummary& v) {
  write_member(w, "profile_id", v.profile_id);
  write_member(w, "enabled", v.enabled);
  write_member(w, "mode", v.mode);
  write_member(w, "reason", v.reason);
  write_member(w, "scope", v.scope);
  write_member(w, "observed_at_ms", v.observed_at_ms);
  write_member_if(w, "diagnostics", v.diagnostics);
  write_member_if(w, "effective", v.effective);
  write_member(w, "exit_scope", v.exit_scope);
  write_member(w, "dual_route", v.dual_route);
  write_member(w, "dual_route_mode", v.dual_route_mode);
  write_member(w, "multi_internet", v.multi_internet);
  write_member(w, "sticky_direct_flows", v.sticky_direct_flows);
}

void write_json(JsonWriter& w, const RouteProfileSummary& v) {
  w.begin_object();
  write_route_profile_members(w, v);
  w.end_object();
}

}  // namespace tervik
