#include "supervision/session_supervisor.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "supervision/log_target.hpp"
#include "supervision/route_status.hpp"

namespace tervik::supervision {

namespace {

/// Destination renewals come at most this often.
constexpr std::chrono::seconds kDestinationRenewalSpacing{5};

/// The path of a plan with this ingress and egress: its primary, secondary, standby, then its explore paths.
const control::PathPlan* find_plan_path(const control::SessionPlan& plan, std::uint32_t relay_id,
                                        std::uint32_t egress_id) {
  auto same = [&](const control::PathPlan& p) {
    return p.ingress.relay_id == relay_id && p.egress_relay_id == egress_id;
  };
  for (const auto* slot : {&plan.primary, &plan.secondary, &plan.standby})
    if (*slot && same(**slot)) return &**slot;
  for (const control::PathPlan& p : plan.explore)
    if (same(p)) return &p;
  return nullptr;
}

std::string_view medium_text(domain::InterfaceMedium m) {
  return to_text(m);
}

}  // namespace

std::string_view end_reason_text(EndReason r) noexcept {
  switch (r) {
    case EndReason::PrimaryLost:
      return "primary_lost";
    case EndReason::RenewalFailed:
      return "renewal_failed";
    case EndReason::DestinationReplan:
      return "destination_replan";
    case EndReason::RenewalRefused:
      return "renewal_refused";
    case EndReason::PrimaryLeftThePlan:
      return "primary_left_the_plan";
  }
  return "primary_lost";
}

SessionSupervisor::SessionSupervisor(SupervisorSettings settings, control::SessionPlan plan, SupervisedPath primary,
                                     std::vector<SupervisedPath> backups, domain::InterfaceMedium medium)
    : settings_(settings),
      plan_(std::move(plan)),
      primary_(std::move(primary)),
      backups_(std::move(backups)),
      renewal_(settings.renewal_timing()),
      switch_(medium),
      standby_upgrade_(primary_.role == kRoleStandby),
      known_prefixes_(probe_destination_prefixes(plan_)),
      session_interface_(primary_.interface) {}

void SessionSupervisor::set_session_interfaces(PathInterface primary, std::optional<PathInterface> secondary) {
  session_interface_ = std::move(primary);
  secondary_interface_ = std::move(secondary);
}

void SessionSupervisor::start(std::uint64_t now_ms) noexcept {
  renewal_.on_plan_taken(now_ms);
}

std::uint64_t SessionSupervisor::renewal_due_ms() const noexcept {
  return renewal_.due_ms(plan_.valid_until_ms);
}

const SupervisedPath* SessionSupervisor::find_backup(std::uint32_t relay_id) const noexcept {
  for (const SupervisedPath& b : backups_)
    if (b.relay_id() == relay_id) return &b;
  return nullptr;
}

SupervisorActions SessionSupervisor::end(EndReason reason) {
  if (ended_) return {};
  ended_ = reason;
  SupervisorActions out;
  out.emplace_back(action::ClosePath{primary_.relay_id(), "re-plan"});
  for (const SupervisedPath& b : backups_) out.emplace_back(action::ClosePath{b.relay_id(), "re-plan"});
  backups_.clear();
  out.emplace_back(action::End{reason});
  return out;
}

// ---- Renewal ----------------------------------------------------------------------------------------------------

control::RenewRequestV3 SessionSupervisor::renew_request(RenewContext context) const {
  control::RenewRequestV3 request;
  request.session_id = plan_.session_id;
  request.destinations = std::move(context.destinations);
  request.first_legs = std::move(context.first_legs);
  request.active_primary_relay_id = primary_.relay_id();
  request.active_egress_relay_id = primary_.egress_id();
  request.session_token = plan_.session_token;
  return request;
}

SupervisorActions SessionSupervisor::on_renewal_due(std::uint64_t now_ms, RenewContext context) {
  if (ended_ || renewal_in_flight_) return {};
  renewal_in_flight_ = true;
  renewal_.on_request(now_ms);
  renewal_kind_ = RenewalKind::Scheduled;
  control::RenewRequestV3 request = renew_request(std::move(context));
  SupervisorActions out;
  out.emplace_back(action::RenewPlan{std::move(request)});
  return out;
}

SupervisorActions SessionSupervisor::on_renewal_failed(std::uint64_t now_ms, std::string_view error) {
  renewal_in_flight_ = false;
  if (ended_) return {};
  if (renewal_kind_ == RenewalKind::SecondaryInterface) return rebind_fallback();
  // A failed destination renewal leaves the known prefixes as they were: the next look tries again.
  if (renewal_kind_ == RenewalKind::Destination) return {};
  const auto retry_at = renewal_.on_failure(now_ms, plan_.valid_until_ms);
  if (!retry_at) return end(EndReason::RenewalFailed);
  log::warn(kLogTarget, "control plane unreachable at renewal; keeping the current grant",
            {log::field("error", error), log::field("retry_in_ms", *retry_at > now_ms ? *retry_at - now_ms : 0)});
  return {};
}

SupervisorActions SessionSupervisor::not_applied(std::uint64_t now_ms, EndReason reason, bool router_has_flows) {
  // While the game has flows a plan without the primary is ridden out to the grant's very end.
  const std::uint64_t margin =
      reason == EndReason::PrimaryLeftThePlan && router_has_flows ? 0 : settings_.end_margin_ms;
  const auto retry_at = renewal_.on_failure(now_ms, plan_.valid_until_ms, margin);
  if (!retry_at) return end(reason);
  log::warn(kLogTarget, "scheduled renewal not applied; keeping the current grant",
            {log::field("reason", end_reason_text(reason)),
             log::field("retry_in_ms", *retry_at > now_ms ? *retry_at - now_ms : 0)});
  return {};
}

SupervisorActions SessionSupervisor::on_renewal_reply(std::uint64_t now_ms, control::SessionPlan renewed,
                                                      bool router_has_flows) {
  renewal_in_flight_ = false;
  if (ended_) return {};
  if (renewal_kind_ == RenewalKind::SecondaryInterface) {
    if (renewed.session_token) plan_.session_token = renewed.session_token;
    if (renewed.secondary && renewed.secondary->egress_relay_id == primary_.egress_id()) {
      plan_.secondary = renewed.secondary;
      admitting_ = Admitting::RebindAfterRenewal;
      admission_ = action::AdmitPath{*renewed.secondary, kRoleSecondary, rebind_target_, std::nullopt, false, false};
      SupervisorActions out;
      out.emplace_back(*admission_);
      return out;
    }
    return rebind_fallback();
  }
  if (!router_has_flows && renewed.primary &&
      (renewed.primary->ingress.relay_id != primary_.relay_id() ||
       renewed.primary->egress_relay_id != primary_.egress_id())) {
    // Scheduled or destination renewal alike: nothing is bound yet, so the game loses nothing by starting over on
    // the plan's new primary, where keeping the old one would hold the session on a path the plan moved away from.
    return end(EndReason::DestinationReplan);
  }
  const control::PathPlan* mine = find_plan_path(renewed, primary_.relay_id(), primary_.egress_id());
  if (!mine) {
    if (renewal_kind_ == RenewalKind::Destination) return {};
    return not_applied(now_ms, EndReason::PrimaryLeftThePlan, router_has_flows);
  }
  SupervisorActions out;
  out.emplace_back(action::PushGrant{primary_.relay_id(), mine->grant, true});
  renewed_ = std::move(renewed);
  renewed_router_has_flows_ = router_has_flows;
  return out;
}

SupervisorActions SessionSupervisor::on_primary_push(std::uint64_t now_ms, bool accepted) {
  if (!renewed_ || ended_) return {};
  if (!accepted) {
    renewed_.reset();
    if (renewal_kind_ == RenewalKind::Destination) return {};
    return not_applied(now_ms, EndReason::RenewalRefused, renewed_router_has_flows_);
  }
  if (renewal_kind_ == RenewalKind::Destination) return apply_destination_renewal();
  return apply_renewed(now_ms);
}

SupervisorActions SessionSupervisor::on_destinations(MonoTime now, std::span<const Prefix24> prefixes,
                                                     RenewContext context, bool router_has_flows) {
  if (ended_ || renewal_in_flight_) return {};
  const bool something_new =
      std::ranges::any_of(prefixes, [&](const Prefix24& p) { return !known_prefixes_.contains(p); });
  if (!something_new) return {};
  if (last_destination_renewal_) {
    const auto since = now > *last_destination_renewal_ ? now - *last_destination_renewal_ : MonoTime::duration::zero();
    if (since < kDestinationRenewalSpacing) return {};
  }
  last_destination_renewal_ = now;
  asked_prefixes_.assign(prefixes.begin(), prefixes.end());
  renewal_in_flight_ = true;
  renewal_kind_ = RenewalKind::Destination;
  control::RenewRequestV3 request;
  request.session_id = plan_.session_id;
  request.destinations = std::move(context.destinations);
  request.first_legs = std::move(context.first_legs);
  if (router_has_flows) {
    request.active_primary_relay_id = primary_.relay_id();
    request.active_egress_relay_id = primary_.egress_id();
  }
  request.session_token = plan_.session_token;
  SupervisorActions out;
  out.emplace_back(action::RenewPlan{std::move(request)});
  return out;
}

void SessionSupervisor::take_renewed_egress(const control::SessionPlan& renewed, SupervisorActions& out) {
  auto take = [&](SupervisedPath& path) {
    const control::PathPlan* p = find_plan_path(renewed, path.relay_id(), path.egress_id());
    if (!p) return;
    path.plan.egress_options = p->egress_options;
    out.emplace_back(action::SetEgressOptions{path.relay_id(), p->egress_options});
  };
  take(primary_);
  if (plan_.primary) plan_.primary->egress_options = primary_.plan.egress_options;
  for (SupervisedPath& b : backups_) take(b);
}

SupervisorActions SessionSupervisor::apply_destination_renewal() {
  control::SessionPlan renewed = std::move(*renewed_);
  renewed_.reset();
  SupervisorActions out;
  for (const SupervisedPath& b : backups_)
    if (const control::PathPlan* p = find_plan_path(renewed, b.relay_id(), b.egress_id()))
      out.emplace_back(action::PushGrant{b.relay_id(), p->grant, false});
  take_renewed_egress(renewed, out);
  plan_.valid_until_ms = renewed.valid_until_ms;
  plan_.probe_targets = std::move(renewed.probe_targets);
  plan_.explore = std::move(renewed.explore);
  plan_.reason = renewed.reason;
  plan_.routing_table = std::move(renewed.routing_table);
  plan_.session_token = std::move(renewed.session_token);
  out.emplace_back(action::SyncRoutingTable{plan_.routing_table});
  known_prefixes_.insert(asked_prefixes_.begin(), asked_prefixes_.end());
  known_prefixes_.merge(probe_destination_prefixes(plan_));
  out.emplace_back(action::RebuildStatus{});
  return out;
}

SupervisorActions SessionSupervisor::apply_renewed(std::uint64_t now_ms) {
  (void)now_ms;
  // A primary running on a standby admission is re-admitted as a primary, so it gets the primary's transport.
  if (standby_upgrade_ || primary_.role == kRoleStandby) {
    if (const control::PathPlan* p = find_plan_path(*renewed_, primary_.relay_id(), primary_.egress_id())) {
      admitting_ = Admitting::Upgrade;
      admission_ = action::AdmitPath{*p, kRolePrimary, primary_.interface, std::nullopt};
      SupervisorActions out;
      out.emplace_back(*admission_);
      return out;
    }
  }
  return apply_after_upgrade();
}

SupervisorActions SessionSupervisor::on_admitted(std::uint64_t now_ms, std::optional<PathInterface> used) {
  (void)now_ms;
  const Admitting what = std::exchange(admitting_, Admitting::None);
  const auto asked = std::exchange(admission_, std::nullopt);
  if (ended_ || !asked || what == Admitting::None) return {};
  if (what == Admitting::Rebind || what == Admitting::RebindAfterRenewal || what == Admitting::RebindFallback) {
    SupervisorActions out;
    if (used) {
      if (what != Admitting::RebindFallback) status_reason_.reset();
      add_secondary(asked->plan, *used);
    } else if (what == Admitting::Rebind) {
      renewal_in_flight_ = true;
      renewal_kind_ = RenewalKind::SecondaryInterface;
      out.emplace_back(action::RenewPlan{std::move(rebind_request_)});
      return out;
    } else if (what == Admitting::RebindAfterRenewal) {
      return rebind_fallback();
    }
    out.emplace_back(action::RebuildStatus{});
    return out;
  }
  if (!renewed_) return {};
  if (what == Admitting::Upgrade) {
    if (used) {
      primary_.plan = asked->plan;
      primary_.plan.role = control::PathRole::primary;
      primary_.role = kRolePrimary;
      plan_.primary = primary_.plan;
      standby_upgrade_ = false;
      log::info(kLogTarget, "upgraded promoted standby primary to active Primary QUIC profile",
                {log::field("relay_id", primary_.relay_id())});
    }
    return apply_after_upgrade();
  }
  if (used) {
    SupervisedPath added{asked->plan, asked->role, *used, true};
    added.plan.role = asked->role == kRoleSecondary ? control::PathRole::secondary : control::PathRole::standby;
    (asked->role == kRoleSecondary ? plan_.secondary : plan_.standby) = added.plan;
    backups_.push_back(std::move(added));
    log::info(kLogTarget, "replenished backup path on renewal",
              {log::field("relay_id", asked->plan.ingress.relay_id), log::field("role", asked->role)});
  }
  return next_replenishment({});
}

void SessionSupervisor::add_secondary(const control::PathPlan& plan, const PathInterface& on) {
  SupervisedPath added{plan, kRoleSecondary, on, true};
  added.plan.role = control::PathRole::secondary;
  plan_.secondary = added.plan;
  backups_.push_back(std::move(added));
}

SupervisorActions SessionSupervisor::on_secondary_interface(std::optional<PathInterface> record, RenewContext context) {
  secondary_interface_ = record;
  const PathInterface target = record.value_or(session_interface_);
  if (ended_ || admitting_ != Admitting::None || renewal_in_flight_ || renewed_) return {};
  // A primary that already runs on the new interface needs no secondary there.
  if (!(primary_.interface == session_interface_) && primary_.interface == target) return {};
  if (!plan_.secondary) return {};
  SupervisorActions out;
  bool removed = false;
  const auto it = std::ranges::find_if(backups_, [](const SupervisedPath& b) { return b.role == kRoleSecondary; });
  if (it != backups_.end()) {
    if (it->open && it->interface == target) return {};
    out.emplace_back(action::ClearRouterSlot{kRoleSecondary});
    out.emplace_back(action::ClosePath{it->relay_id(), "secondary_rebind"});
    backups_.erase(it);
    removed = true;
  }
  rebind_target_ = target;
  rebind_request_ = renew_request(std::move(context));
  admitting_ = Admitting::Rebind;
  admission_ = action::AdmitPath{*plan_.secondary, kRoleSecondary, target, std::nullopt, true, removed};
  out.emplace_back(*admission_);
  return out;
}

SupervisorActions SessionSupervisor::rebind_fallback() {
  SupervisorActions out;
  if (rebind_target_ == session_interface_ || !plan_.secondary) {
    status_reason_.reset();
    out.emplace_back(action::RebuildStatus{});
    return out;
  }
  log::warn(kLogTarget, "hot-plug secondary interface connect failed; falling back to primary interface",
            {log::field("iface", path_label(rebind_target_))});
  status_reason_ = "secondary_connect_failed";
  admitting_ = Admitting::RebindFallback;
  admission_ = action::AdmitPath{*plan_.secondary, kRoleSecondary, session_interface_, std::nullopt, true, false};
  out.emplace_back(*admission_);
  return out;
}

SupervisorActions SessionSupervisor::apply_after_upgrade() {
  const control::SessionPlan& renewed = *renewed_;
  SupervisorActions out;
  // Backups whose connection is gone leave the session with their router slot.
  for (auto it = backups_.begin(); it != backups_.end();) {
    if (it->open) {
      ++it;
      continue;
    }
    out.emplace_back(action::ClearRouterSlot{it->role});
    (it->role == kRoleSecondary ? plan_.secondary : plan_.standby).reset();
    it = backups_.erase(it);
  }
  for (const SupervisedPath& b : backups_)
    if (const control::PathPlan* p = find_plan_path(renewed, b.relay_id(), b.egress_id()))
      out.emplace_back(action::PushGrant{b.relay_id(), p->grant, false});

  // Backups the session lost come back from the renewed plan.
  replenishments_.clear();
  const PathInterface second = secondary_interface_.value_or(session_interface_);
  for (const auto* slot : {&renewed.secondary, &renewed.standby}) {
    if (!*slot) continue;
    const control::PathPlan& p = **slot;
    const std::uint8_t role = slot == &renewed.secondary ? kRoleSecondary : kRoleStandby;
    const bool taken = std::ranges::any_of(
        backups_, [&](const SupervisedPath& b) { return b.role == role || b.relay_id() == p.ingress.relay_id; });
    if (p.ingress.relay_id == primary_.relay_id() || taken) continue;
    const PathInterface on =
        role == kRoleSecondary && primary_.interface == session_interface_ ? second : session_interface_;
    std::optional<PathInterface> fallback;
    if (!(on == session_interface_)) fallback = session_interface_;
    replenishments_.push_back(action::AdmitPath{p, role, on, fallback});
  }
  return next_replenishment(std::move(out));
}

SupervisorActions SessionSupervisor::next_replenishment(SupervisorActions out) {
  if (replenishments_.empty()) return finish_apply(std::move(out));
  admitting_ = Admitting::Replenish;
  admission_ = std::move(replenishments_.front());
  replenishments_.erase(replenishments_.begin());
  out.emplace_back(*admission_);
  return out;
}

SupervisorActions SessionSupervisor::finish_apply(SupervisorActions out) {
  control::SessionPlan renewed = std::move(*renewed_);
  renewed_.reset();
  take_renewed_egress(renewed, out);

  plan_.valid_until_ms = renewed.valid_until_ms;
  plan_.explore = std::move(renewed.explore);
  plan_.probe_targets = std::move(renewed.probe_targets);
  plan_.routing_table = std::move(renewed.routing_table);
  plan_.session_token = std::move(renewed.session_token);
  plan_.reason = renewed.reason;
  out.emplace_back(action::SyncRoutingTable{plan_.routing_table});
  out.emplace_back(action::RebuildStatus{});
  renewal_.on_applied();
  return out;
}

// ---- Paths --------------------------------------------------------------------------------------------------------

void SessionSupervisor::note_path_open(std::uint32_t relay_id, bool open) {
  if (primary_.relay_id() == relay_id) primary_.open = open;
  for (SupervisedPath& b : backups_)
    if (b.relay_id() == relay_id) b.open = open;
}

bool SessionSupervisor::router_must_drop_primary(const RouterView& view) const noexcept {
  return !primary_.open && view.active_relay == primary_.relay_id();
}

void SessionSupervisor::take_backup_as_primary(std::size_t index) {
  primary_ = std::move(backups_[index]);
  backups_.erase(backups_.begin() + static_cast<std::ptrdiff_t>(index));
  primary_.plan.role = control::PathRole::primary;
  plan_.primary = primary_.plan;
}

SupervisorActions SessionSupervisor::on_probe_tick(MonoTime now, std::uint64_t now_ms, const RouterView& view) {
  if (ended_) return {};
  if (primary_.open && (!view.active_relay || *view.active_relay == primary_.relay_id())) return {};
  const auto it = std::ranges::find_if(
      backups_, [&](const SupervisedPath& b) { return view.active_relay && b.relay_id() == *view.active_relay; });
  if (it == backups_.end()) return end(EndReason::PrimaryLost);

  SupervisorActions out;
  // An old primary still open stays with the router; one that closed gets its reason.
  if (!primary_.open) out.emplace_back(action::ClosePath{primary_.relay_id(), "primary_failover"});
  const std::uint8_t role = it->role;
  take_backup_as_primary(static_cast<std::size_t>(it - backups_.begin()));
  if (role == kRoleStandby) {
    plan_.standby.reset();
    standby_upgrade_ = true;
  } else {
    plan_.secondary.reset();
  }
  last_switch_ = now;
  if (!plan_.secondary || backups_.empty() || role == kRoleStandby) renewal_.request_early(now_ms);
  out.emplace_back(action::RebuildStatus{});
  log::info(kLogTarget, "promoted backup path in place",
            {log::field("relay_id", primary_.relay_id()), log::field("role", role),
             log::field("iface", path_label(primary_.interface)),
             log::field("medium", medium_text(primary_.interface.medium))});
  return out;
}

std::optional<RelayScore> SessionSupervisor::score_of(std::span<const RelayScore> scores, std::uint32_t relay_id,
                                                      bool open) const {
  for (const RelayScore& s : scores) {
    if (s.relay_id != relay_id) continue;
    RelayScore out = s;
    out.usable = s.usable && open;
    return out;
  }
  return std::nullopt;
}

SupervisorActions SessionSupervisor::on_evaluation_tick(MonoTime now, std::span<const RelayScore> scores) {
  if (ended_) return {};
  const auto sec = std::ranges::find_if(backups_, [&](const SupervisedPath& b) {
    return b.role == kRoleSecondary && b.egress_id() == primary_.egress_id() && b.open;
  });
  if (sec == backups_.end()) return {};
  const auto primary = score_of(scores, primary_.relay_id(), primary_.open);
  if (!primary) return {};
  const auto secondary = score_of(scores, sec->relay_id(), sec->open);
  std::vector<RelayScore> others;
  for (const RelayScore& s : scores) {
    if (s.relay_id == primary_.relay_id() || s.relay_id == sec->relay_id()) continue;
    const SupervisedPath* b = find_backup(s.relay_id);
    if (s.relay_id != 0 && !b) continue;
    others.push_back(s);
    if (b) others.back().usable = s.usable && b->open;
  }
  const RelaySwitchDecision d = decide_primary_switch(switch_, *primary, others, secondary, now);
  SupervisorActions out;
  if (const auto* to = std::get_if<SwitchTo>(&d)) {
    promoting_ = action::PromoteSecondary{to->relay_id, false, to->gain_ms, to->threshold_ms};
  } else if (const auto* r = std::get_if<SwitchReplace>(&d)) {
    promoting_ = action::PromoteSecondary{r->relay_id, true, 0, 0};
  } else {
    return out;
  }
  out.emplace_back(*promoting_);
  return out;
}

SupervisorActions SessionSupervisor::on_promotion(MonoTime now, std::uint64_t now_ms, const PromotionOutcome& outcome) {
  const auto asked = std::exchange(promoting_, std::nullopt);
  if (ended_ || !asked || !outcome.promoted || outcome.relay_id != asked->relay_id) return {};
  const auto it = std::ranges::find_if(
      backups_, [&](const SupervisedPath& b) { return b.relay_id() == asked->relay_id && b.role == kRoleSecondary; });
  if (it == backups_.end()) return {};
  SupervisorActions out;
  if (outcome.kept_old_primary) {
    // Make-before-break kept both: the two records trade places and nothing closes.
    std::swap(primary_, *it);
    primary_.role = kRolePrimary;
    primary_.plan.role = control::PathRole::primary;
    it->role = kRoleSecondary;
    it->plan.role = control::PathRole::secondary;
    plan_.primary = primary_.plan;
    plan_.secondary = it->plan;
  } else {
    const std::uint32_t old = primary_.relay_id();
    take_backup_as_primary(static_cast<std::size_t>(it - backups_.begin()));
    primary_.role = kRolePrimary;
    plan_.secondary.reset();
    out.emplace_back(action::ClosePath{old, asked->emergency ? "primary_failover" : "primary_replaced"});
    last_switch_ = now;
    renewal_.request_early(now_ms);
  }
  out.emplace_back(action::RebuildStatus{});
  if (asked->emergency) {
    log::info(kLogTarget, "promoted same-egress secondary via emergency failover",
              {log::field("to_relay_id", asked->relay_id)});
  } else {
    log::info(kLogTarget, "promoted same-egress secondary via make-before-break",
              {log::field("to_relay_id", asked->relay_id), log::field("gain_ms", asked->gain_ms),
               log::field("margin_ms", asked->margin_ms)});
  }
  return out;
}

SupervisorActions SessionSupervisor::on_round_end(MonoTime now, std::span<const RelayScore> scores) {
  if (ended_) return {};
  const auto standby = std::ranges::find_if(backups_, [](const SupervisedPath& b) { return b.role == kRoleStandby; });
  if (standby == backups_.end() || !standby->open) return {};
  const auto primary = score_of(scores, primary_.relay_id(), primary_.open);
  if (!primary) return {};
  const auto candidate = score_of(scores, standby->relay_id(), standby->open);
  std::vector<RelayScore> others;
  for (const SupervisedPath& b : backups_) {
    if (b.relay_id() == standby->relay_id()) continue;
    if (auto s = score_of(scores, b.relay_id(), b.open)) others.push_back(*s);
  }
  const RelaySwitchDecision d = decide_relay_switch(switch_, *primary, candidate, others, now);
  std::optional<std::uint32_t> to;
  if (const auto* s = std::get_if<SwitchTo>(&d)) to = s->relay_id;
  if (const auto* r = std::get_if<SwitchReplace>(&d)) to = r->relay_id;
  if (!to) return {};
  switching_to_ = *to;
  SupervisorActions out;
  out.emplace_back(action::SwitchToStandby{*to});
  return out;
}

SupervisorActions SessionSupervisor::on_standby_switch(MonoTime now, std::uint64_t now_ms, bool switched) {
  const auto to = std::exchange(switching_to_, std::nullopt);
  if (ended_ || !to || !switched) return {};
  const auto it = std::ranges::find_if(backups_, [&](const SupervisedPath& b) { return b.relay_id() == *to; });
  if (it == backups_.end()) return {};
  SupervisorActions out;
  out.emplace_back(action::ClosePath{primary_.relay_id(), "primary_replaced"});
  take_backup_as_primary(static_cast<std::size_t>(it - backups_.begin()));
  plan_.standby.reset();
  standby_upgrade_ = true;  // still on the standby's transport settings
  last_switch_ = now;
  renewal_.request_early(now_ms);
  out.emplace_back(action::RebuildStatus{});
  log::info(kLogTarget, "switched primary to standby relay", {log::field("relay_id", primary_.relay_id())});
  return out;
}

}  // namespace tervik::supervision
