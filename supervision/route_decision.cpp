// The route decision: the session route, routes towards an egress, the per-destination exit choice, and the refill
// of a dead primary (ingress or egress failover).
#include "supervision/relay_cost.hpp"
#include "supervision/session_router.hpp"

namespace tervik::supervision {
namespace {

RouteTarget target_of(const PathSlot& s, std::uint16_t index, std::uint32_t egress, std::uint8_t kind) {
  return RouteTarget{s.link, s.path_id, egress, index, kind};
}

bool usable(const SlotPtr& s) {
  return s && s->open();
}

}  // namespace

FlowRouteDecision SessionRouter::session_route_locked() {
  const PathSlot& p = *slots_[0];
  RouteTarget a = target_of(p, 0, p.egress_id, 0);
  const SlotPtr& sec = slots_[1];
  if (usable(sec) && sec->draining.load() == 0 && sec->egress_id == p.egress_id) {
    return pair_route_locked(p, std::move(a), target_of(*sec, 1, sec->egress_id, 0));
  }
  return {std::move(a), std::nullopt};
}

FlowRouteDecision SessionRouter::pair_route_locked(const PathSlot& primary, RouteTarget a, RouteTarget b) {
  mp::MultipathDecision d = 0;
  {
    std::lock_guard lock(mp_mu_);
    d = multipath_.redundancy_active();
  }
  if (mp::decision_active(d) == 1) {
    FlowRouteDecision out{std::move(b), std::nullopt};
    if (mp::decision_duplicate(d)) out.second = std::move(a);
    return out;
  }
  if (mp::decision_duplicate(d)) return {std::move(a), std::move(b)};
  if (primary.not_fresh.load() != 0) {
    bump(counters_.suspect_duplications);
    return {std::move(a), std::move(b)};
  }
  return {std::move(a), std::nullopt};
}

FlowRouteDecision SessionRouter::refresh_path_state() {
  {
    std::shared_lock lock(slots_mu_);
    if (usable(slots_[0])) return session_route_locked();
  }
  SlotPtr dead;
  FlowRouteDecision out;
  bool removed = false;
  {
    std::unique_lock lock(slots_mu_);
    if (usable(slots_[0])) {
      const PathSlot& p = *slots_[0];
      return {target_of(p, 0, p.egress_id, 0), std::nullopt};
    }
    std::uint32_t removed_egress = 0;
    if (slots_[0]) {
      dead = std::move(slots_[0]);
      removed = true;
      removed_egress = dead->egress_id;
    }
    if (!slots_[1] && !slots_[2]) {
      if (removed) all_bound_to_no_path();
    } else if (update_router_path_locked(removed, removed_egress) && usable(slots_[0])) {
      const PathSlot& p = *slots_[0];
      out.primary = target_of(p, 0, p.egress_id, 0);
    }
  }
  if (dead) dead->task.abort();
  if (removed) bump_generation();
  return out;
}

bool SessionRouter::bound_flows_reach(const PathSlot& s) {
  std::lock_guard lock(flows_mu_);
  bool any = false;
  for (const auto& [id, e] : flows_) {
    if (!e.is_bound()) continue;
    any = true;
    std::uint8_t kind = 0;
    if (!e.bound_egress || !s.reaches(*e.bound_egress, kind)) return false;
  }
  return any;
}

bool SessionRouter::update_router_path_locked(bool primary_removed, std::uint32_t removed_egress) {
  SlotPtr& pri = slots_[0];
  SlotPtr& sec = slots_[1];
  SlotPtr& sby = slots_[2];
  if (usable(sec) && (!primary_removed || sec->egress_id == removed_egress || bound_flows_reach(*sec))) {
    // Ingress failover: the flows keep their egress through the secondary's relay.
    set_budget_from(*sec->link);
    pri = std::move(sec);  // a leftover primary is dropped; its task ends with its connection
    {
      std::lock_guard lock(mp_mu_);
      multipath_.swap_path_records();
      multipath_.reset_path_record(1);
      multipath_.set_active_path(0);
    }
    bump(counters_.ingress_failovers);
    bump_generation();
    paths_moved();
    return true;
  }
  SlotPtr* taken = usable(sby) ? &sby : usable(sec) ? &sec : nullptr;
  if (taken) {
    // Egress failover: flows whose egress the new primary cannot reach start over.
    set_budget_from(*(*taken)->link);
    pri = std::move(*taken);
    {
      std::lock_guard lock(mp_mu_);
      multipath_.reset_path_record(0);
      multipath_.reset_path_record(1);
      multipath_.set_active_path(0);
    }
    bump(counters_.egress_failovers);
    bump_generation();
    paths_moved();
    std::lock_guard lock(flows_mu_);
    for (auto& [id, e] : flows_) {
      if (!e.is_bound()) continue;
      std::uint8_t kind = 0;
      if (e.bound_egress && pri->reaches(*e.bound_egress, kind)) continue;
      e.unbind();
    }
    return true;
  }
  all_bound_to_no_path();
  return false;
}

FlowRouteDecision SessionRouter::route_for_egress_locked(std::uint32_t e, bool exact, std::uint32_t path_id) {
  std::optional<RouteTarget> a, b, c;
  std::uint8_t kind = 0;
  const SlotPtr& pri = slots_[0];
  const SlotPtr& sec = slots_[1];
  const SlotPtr& sby = slots_[2];
  if (usable(pri) && pri->reaches(e, kind)) a = target_of(*pri, 0, e, kind);
  if (usable(sec) && sec->draining.load() == 0 && sec->reaches(e, kind)) b = target_of(*sec, 1, e, kind);
  if (usable(sby) && sby->draining.load() == 0 && sby->reaches(e, kind)) c = target_of(*sby, 1, e, kind);
  if (c && exact && sby->path_id == path_id) return {std::move(c), std::nullopt};
  if (a && b) {
    if (pri->draining.load() != 0) return {std::move(b), std::nullopt};
    return pair_route_locked(*pri, std::move(*a), std::move(*b));
  }
  if (a) {
    if (c && pri->draining.load() != 0) return {std::move(c), std::nullopt};
    return {std::move(a), std::nullopt};
  }
  if (b) return {std::move(b), std::nullopt};
  if (c) return {std::move(c), std::nullopt};
  return {};
}

FlowRouteDecision SessionRouter::route_for_egress(std::uint32_t e, bool exact, std::uint32_t path_id) {
  std::shared_lock lock(slots_mu_);
  return route_for_egress_locked(e, exact, path_id);
}

FlowRouteDecision SessionRouter::decide_flow_route(bool pinned, std::uint32_t pinned_egress,
                                                   domain::DestinationClass dest_class,
                                                   const std::optional<std::string>& label, bool follow_session) {
  bool dead_primary = false;
  {
    std::shared_lock lock(slots_mu_);
    dead_primary = slots_[0] && !slots_[0]->open();
  }
  if (dead_primary) (void)refresh_path_state();
  if (pinned) {
    auto d = route_for_egress(pinned_egress, false, 0);
    if (d.primary) return d;
    return refresh_path_state();
  }
  std::shared_ptr<const routing::ActiveRoutingState> routing;
  {
    std::shared_lock lock(routing_mu_);
    routing = routing_;
  }
  if (follow_session || !label || !routing) return refresh_path_state();
  const ipc::ExitScope scope = get_exit_scope();
  if (scope.kind != ipc::ExitScope::Kind::FixedPop && dest_class == domain::DestinationClass::sdr_ping &&
      egress_preference_.load() != 0)
    return refresh_path_state();

  (void)refresh_path_state();
  const MonoTime now = clock_->mono_now();
  {
    std::optional<CachedDecision> hit;
    {
      std::lock_guard lock(cache_mu_);
      auto it = decision_cache_.find(*label);
      if (it != decision_cache_.end() && (now < it->second.decided || now - it->second.decided < kDecisionLifetime))
        hit = it->second;
    }
    if (hit) {
      auto d = route_for_egress(hit->egress_id, true, hit->path_id);
      if (d.primary) return d;
    }
  }
  std::vector<RelayCandidate> candidates;
  {
    std::shared_lock lock(slots_mu_);
    for (const SlotPtr& s : slots_) {
      if (!usable(s) || s->draining.load() != 0) continue;
      const double leg = static_cast<double>(s->first_leg_tenths.load()) / 10.0;
      candidates.push_back({leg, s->path_id, s->egress_id, 0});
      for (const EgressPair& p : s->egress_pairs) candidates.push_back({leg, s->path_id, p.egress_id, p.kind});
    }
  }
  const auto est = estimate_best_relay(*routing, std::string_view(*label), candidates, scope);
  if (!est) return refresh_path_state();
  bump(counters_.dest_exit_decisions);
  {
    std::lock_guard lock(cache_mu_);
    decision_cache_[*label] = CachedDecision{est->ingress_relay_id, est->egress_relay_id, now};
  }
  auto d = route_for_egress(est->egress_relay_id, true, est->ingress_relay_id);
  if (d.primary) return d;
  return refresh_path_state();
}

}  // namespace tervik::supervision
