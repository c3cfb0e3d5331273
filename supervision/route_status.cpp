#include "supervision/route_status.hpp"

#include <cmath>

#include <fmt/format.h>

#include "routing/route_policy_json.hpp"

namespace tervik::supervision {

bool effective_routes_equal(const ipc::EffectiveRoute& a, const ipc::EffectiveRoute& b) {
  return a.mode == b.mode && a.relay_id == b.relay_id && a.region == b.region && a.pop == b.pop && a.reason == b.reason;
}

void set_effective_route(ipc::EffectiveRoute& stored, ipc::EffectiveRoute next) {
  if (!effective_routes_equal(stored, next)) stored = std::move(next);
}

RouteStatus simple_route_status(std::string text, std::uint64_t now_ms) {
  RouteStatus s;
  s.effective.mode = ipc::EffectiveRouteMode::FailsafeDirect;
  s.effective.reason = text;
  s.effective.since_ms = now_ms;
  s.status_text = std::move(text);
  return s;
}

void SessionStatus::store(RouteStatus next) {
  std::lock_guard lock(mu_);
  if (effective_routes_equal(status_.effective, next.effective)) next.effective.since_ms = status_.effective.since_ms;
  status_ = std::move(next);
}

RouteStatus SessionStatus::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

double round_tenth(double ms) noexcept {
  return std::round(ms * 10.0) / 10.0;  // std::round takes halves away from zero
}

namespace {

std::optional<double> rounded(std::optional<double> v) {
  if (!v) return std::nullopt;
  return round_tenth(*v);
}

}  // namespace

ipc::RelayRouteDiagnostic build_relay_diagnostic(const control::PathPlan& path, const RelayPathFigures& figures,
                                                 std::optional<double> direct_p50_ms, bool finalist) {
  ipc::RelayRouteDiagnostic d;
  d.relay_id = path.ingress.relay_id;
  d.endpoint = to_string(path.ingress.endpoint);
  d.region = path.ingress.region;
  d.pop = path.ingress.display;
  d.first_leg_ms = rounded(figures.first_leg_ms);
  d.egress_ms = rounded(figures.egress_ms);
  d.total_ms = rounded(figures.total_ms);
  if (d.total_ms && direct_p50_ms) d.delta_vs_direct_ms = round_tenth(*d.total_ms - round_tenth(*direct_p50_ms));
  d.finalist = finalist;
  return d;
}

std::string path_label(const PathInterface& i) {
  if (i.name && !i.name->empty()) return *i.name;
  if (i.if_index != 0) return fmt::format("if{}", i.if_index);
  return fmt::format("{}.{}.{}.{}", i.local_addr >> 24, (i.local_addr >> 16) & 0xFF, (i.local_addr >> 8) & 0xFF,
                     i.local_addr & 0xFF);
}

std::optional<RouteStatus> build_route_status(const RouteStatusInputs& in) {
  if (!in.plan || !in.plan->primary) return std::nullopt;
  const control::SessionPlan& plan = *in.plan;
  ipc::RouteProfileDiagnostics diag;
  diag.direct_p50_ms = rounded(in.direct_p50_ms);
  diag.relays.push_back(build_relay_diagnostic(*plan.primary, in.primary_figures, in.direct_p50_ms, true));
  for (const StatusBackup& b : in.backups)
    if (b.plan) diag.relays.push_back(build_relay_diagnostic(*b.plan, b.figures, in.direct_p50_ms, false));

  ipc::MultiInternetStatus mi;
  mi.primary_interface = path_label(in.primary_interface);
  mi.primary_medium = in.primary_interface.medium;
  const bool moved = !(in.primary_interface == in.start_interface);
  const StatusBackup* second = nullptr;
  for (const StatusBackup& b : in.backups) {
    if (b.role == kRoleSecondary && b.open && b.interface.if_index != in.primary_interface.if_index) {
      second = &b;
      break;
    }
  }
  if (second) {
    mi.secondary_interface = path_label(second->interface);
    mi.secondary_medium = second->interface.medium;
    mi.active = true;
    mi.failover_active = moved;
  } else if (moved) {
    mi.secondary_interface = mi.primary_interface;
    mi.secondary_medium = mi.primary_medium;
    mi.active = true;
    mi.failover_active = true;
  }
  mi.detail = in.secondary_failure;
  diag.multi_internet = std::move(mi);

  if (!plan.probe_targets.empty()) {
    diag.probe_target = to_string(plan.probe_targets.front().target);
    diag.probe_method = std::string(routing::probe_method_text(plan.probe_targets.front().method));
    for (const control::ProbeTargetV3& t : plan.probe_targets) {
      if (!t.destination) continue;
      diag.destination = to_string(*t.destination);
      break;
    }
  }

  ipc::V4RoutingTelemetry v4;
  v4.routing_table_version = in.routing_table_version;
  v4.routing_table_prefixes = in.routing_table_prefixes;
  v4.dest_exit_decisions = in.dest_exit_decisions;
  v4.egress_ref_flows = in.egress_ref_flows;
  v4.sdr_promotions = in.sdr_promotions;
  v4.sdr_ping_evictions = in.sdr_ping_evictions;
  diag.v4_routing = v4;

  RouteStatus s;
  s.observed_at_ms = in.now_ms;
  s.effective.mode = in.carries_traffic ? ipc::EffectiveRouteMode::Relay : ipc::EffectiveRouteMode::Idle;
  s.effective.reason = in.carries_traffic ? std::string(enum_text(plan.reason)) : std::string("no_game_traffic");
  s.effective.relay_id = plan.primary->ingress.relay_id;
  s.effective.region = plan.primary->ingress.region;
  s.effective.pop = plan.primary->ingress.display;
  s.effective.since_ms = in.now_ms;
  s.status_text = std::string(enum_text(plan.reason));
  s.diagnostics = std::move(diag);
  return s;
}

}  // namespace tervik::supervision
