// Creation, route inputs and the path slots of the session router.
#include "supervision/session_router.hpp"

#include <algorithm>
#include <cmath>

#include "common/secure.hpp"
#include "quic/datagram_send.hpp"

namespace tervik::supervision {

bool PathSlot::reaches(std::uint32_t e, std::uint8_t& kind) const noexcept {
  if (egress_id == e) {
    kind = 0;
    return true;
  }
  for (const EgressPair& p : egress_pairs) {
    if (p.egress_id == e) {
      kind = p.kind;
      return true;
    }
  }
  return false;
}

bool PathSlot::open() const {
  return link && quic::is_connection_open(*link);
}

std::size_t SessionRouter::FlowIdHash::operator()(std::uint32_t id) const noexcept {
  std::array<std::uint8_t, 4> b{};
  store_le32(b.data(), id);
  return static_cast<std::size_t>(siphash13(key, b));
}

SessionRouter::SessionRouter(RouterSetup setup)
    : clock_(setup.clock),
      executor_(std::move(setup.executor)),
      probes_(std::move(setup.probes)),
      on_probe_result_(std::move(setup.on_probe_result)),
      multipath_(mp::MultipathConfig{setup.tuning, domain::policy_for_dual_route(setup.dual_route)}),
      flows_(16, FlowIdHash{random_array<16>()}),
      class_index_(std::make_shared<routing::DestinationClassIndex>()) {
  first_wait_.reserve(64);
}

SessionRouter::~SessionRouter() {
  for (auto& s : slots_)
    if (s) s->task.abort();
}

CreatedRouter create_session_router(RouterSetup setup) {
  auto ex = setup.executor;
  auto router = std::make_shared<SessionRouter>(std::move(setup));
  auto pacing = std::make_shared<TaskGuard>(
      TaskHandle::spawn(ex, [router]() -> asio::awaitable<void> { co_await run_pacing_task(router); }));
  return {std::move(router), std::move(pacing)};
}

// ---- Route inputs ------------------------------------------------------------------------------------------------

domain::DualRouteMode SessionRouter::get_redundancy_mode() const {
  std::lock_guard lock(mp_mu_);
  return domain::dual_route_for_policy(multipath_.config().policy);
}

void SessionRouter::set_redundancy_mode(domain::MultipathPolicy policy) {
  bool changed = false;
  {
    std::lock_guard lock(mp_mu_);
    if (multipath_.config().policy != policy) {
      multipath_.set_policy(policy);
      changed = true;
    }
  }
  if (changed) bump_generation();
}

void SessionRouter::apply_path_event(std::uint16_t path_index, std::chrono::nanoseconds rtt) {
  const MonoTime now = clock_->mono_now();
  mp::MultipathDecision before = 0, after = 0;
  {
    std::lock_guard lock(mp_mu_);
    before = multipath_.redundancy_active();
    (void)multipath_.record_probe_ack(path_index, rtt, now);
    after = multipath_.redundancy_active();
  }
  const bool changed = mp::decision_active(before) != mp::decision_active(after) ||
                       mp::decision_duplicate(before) != mp::decision_duplicate(after) ||
                       (mp::decision_duplicate(before) && mp::decision_other(before) != mp::decision_other(after));
  if (changed) bump_generation();
}

void SessionRouter::apply_path_update(std::uint16_t path_index) {
  const MonoTime now = clock_->mono_now();
  mp::MultipathDecision before = 0, after = 0;
  {
    std::lock_guard lock(mp_mu_);
    before = multipath_.redundancy_active();
    (void)multipath_.record_probe_loss(path_index, now);
    after = multipath_.redundancy_active();
  }
  const bool changed = mp::decision_active(before) != mp::decision_active(after) ||
                       mp::decision_duplicate(before) != mp::decision_duplicate(after) ||
                       (mp::decision_duplicate(before) && mp::decision_other(before) != mp::decision_other(after));
  if (changed) bump_generation();
}

void SessionRouter::set_path_interface(std::uint16_t path_index, std::string label, domain::InterfaceMedium medium) {
  if (path_index >= 2) return;
  {
    std::lock_guard lock(mp_mu_);
    multipath_.path(path_index).interface_name = std::move(label);
    multipath_.path(path_index).medium = medium;
  }
  bump_generation();
}

void SessionRouter::replace_router_handles(std::shared_ptr<const routing::ActiveRoutingState> state) {
  {
    std::unique_lock lock(class_index_mu_);
    if (state && state->classifier) class_index_ = state->classifier;
  }
  {
    std::unique_lock lock(routing_mu_);
    routing_ = std::move(state);
  }
  {
    std::lock_guard lock(cache_mu_);
    decision_cache_.clear();
  }
  bump_generation();
}

void SessionRouter::set_class_index(std::shared_ptr<const routing::DestinationClassIndex> index) {
  std::shared_lock routing(routing_mu_);
  if (routing_) return;
  std::unique_lock lock(class_index_mu_);
  class_index_ = std::move(index);
}

ipc::ExitScope SessionRouter::get_exit_scope() const {
  std::shared_lock lock(scope_mu_);
  return scope_;
}

void SessionRouter::set_exit_scope(ipc::ExitScope scope) {
  {
    std::unique_lock lock(scope_mu_);
    if (scope == scope_) return;
    scope_ = std::move(scope);
  }
  {
    std::lock_guard lock(cache_mu_);
    decision_cache_.clear();
  }
  bump_generation();
}

void SessionRouter::set_destination_policy(DestinationPolicy policy) {
  std::unique_lock lock(policy_mu_);
  policy_ = std::move(policy);
}

void SessionRouter::set_egress_preference(std::uint8_t preference) {
  egress_preference_.store(preference);
  bump_generation();
}

// ---- Slots ---------------------------------------------------------------------------------------------------------

void SessionRouter::set_budget_from(const RelayLink& link) noexcept {
  const std::uint16_t b = quic::read_session_value(link).flow_budget;
  flow_budget_.store(b == 0 ? 1 : b);
}

TaskHandle SessionRouter::spawn_path_task(std::uint32_t path_id, const LinkPtr& link) {
  if (!executor_) return {};
  std::weak_ptr<SessionRouter> weak = weak_from_this();
  return TaskHandle::spawn(
      executor_, [weak, path_id, link]() -> asio::awaitable<void> { co_await run_path_router(weak, path_id, link); });
}

void SessionRouter::install_slot(SlotIndex i, std::uint32_t path_id, std::uint32_t egress_id,
                                 std::vector<EgressPair> pairs, LinkPtr link) {
  const MonoTime now = clock_->mono_now();
  auto slot = std::make_unique<PathSlot>();
  slot->egress_pairs = std::move(pairs);
  slot->link = link;
  slot->path_id = path_id;
  slot->egress_id = egress_id;
  slot->rx_datagrams_seen = link->connection->received_udp_datagrams();
  slot->rx_progress_at = now;
  slot->task = spawn_path_task(path_id, link);
  link->connection->set_heard_hook([weak = weak_from_this(), conn = static_cast<const void*>(link->connection.get())] {
    if (auto router = weak.lock()) (void)router->note_path_heard(conn);
  });
  SlotPtr old;
  {
    std::unique_lock lock(slots_mu_);
    old = std::exchange(slots_[static_cast<std::size_t>(i)], std::move(slot));
  }
  paths_moved();
  if (old) old->task.abort();
}

void SessionRouter::install_primary_slot(std::uint32_t path_id, std::uint32_t egress_id, std::vector<EgressPair> pairs,
                                         LinkPtr link) {
  set_budget_from(*link);
  install_slot(SlotIndex::Primary, path_id, egress_id, std::move(pairs), link);
  {
    std::lock_guard lock(mp_mu_);
    multipath_.set_active_path(0);
  }
  bump_generation();
  flush_holding_flows(RouteTarget{link, path_id, egress_id, 0, 0});
}

void SessionRouter::install_secondary_slot(std::uint32_t path_id, std::uint32_t egress_id,
                                           std::vector<EgressPair> pairs, LinkPtr link) {
  install_slot(SlotIndex::Secondary, path_id, egress_id, std::move(pairs), std::move(link));
  bump_generation();
}

void SessionRouter::install_standby_slot(std::uint32_t path_id, std::uint32_t egress_id, std::vector<EgressPair> pairs,
                                         LinkPtr link) {
  install_slot(SlotIndex::Standby, path_id, egress_id, std::move(pairs), std::move(link));
  bump_generation();
}

void SessionRouter::flush_holding_flows(const RouteTarget& new_primary) {
  struct Collected {
    std::uint32_t flow_id;
    domain::DestinationClass dest_class;
    bool follow;
    std::optional<std::string> label;
  };
  std::vector<Collected> collected;
  {
    std::lock_guard lock(flows_mu_);
    for (auto& [id, e] : flows_)
      if (e.state == FlowRouteState::Holding) collected.push_back({id, e.dest_class, e.follow_session, e.label});
  }
  std::vector<FlowRouteDecision> decisions;
  decisions.reserve(collected.size());
  for (const Collected& c : collected) {
    auto d = decide_flow_route(false, 0, c.dest_class, c.label, c.follow);
    if (!d.primary) d = FlowRouteDecision{new_primary, std::nullopt};
    decisions.push_back(std::move(d));
  }
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(flows_mu_);
  for (std::size_t k = 0; k < collected.size(); ++k) {
    auto it = flows_.find(collected[k].flow_id);
    if (it == flows_.end()) continue;
    FlowEntry& e = it->second;
    // A flow that went direct or was bound meanwhile keeps what it has: only a flow still holding is flushed.
    if (e.state != FlowRouteState::Holding) continue;
    std::vector<HeldDatagram> held = std::move(e.held);
    e.held.clear();
    e.held_bytes = 0;
    e.state = FlowRouteState::Unbound;
    const FlowRouteDecision& d = decisions[k];
    for (const HeldDatagram& h : held) {
      bump(counters_.flushed_datagrams);
      (void)bind_and_send_flow_datagram(*d.primary, d.second ? &*d.second : nullptr, e, h.bytes, h.captured, now);
    }
  }
  scan_router_flows(new_primary.link, false, 0, now);
}

ClearResult SessionRouter::clear_secondary_slot() {
  SlotPtr old;
  {
    std::unique_lock lock(slots_mu_);
    old = std::move(slots_[1]);
  }
  if (!old) return {};
  old->task.abort();
  bump_generation();
  return {true, old->path_id};
}

ClearResult SessionRouter::clear_standby_slot() {
  SlotPtr old;
  {
    std::unique_lock lock(slots_mu_);
    old = std::move(slots_[2]);
  }
  if (!old) return {};
  old->task.abort();
  bump_generation();
  return {true, old->path_id};
}

ClearResult SessionRouter::clear_primary_slot() {
  SlotPtr old;
  {
    std::unique_lock lock(slots_mu_);
    old = std::move(slots_[0]);
    if (old) (void)update_router_path_locked(true, old->egress_id);
  }
  if (!old) return {};
  old->task.abort();
  bump_generation();
  return {true, old->path_id};
}

ClearResult SessionRouter::promote_secondary_slot() {
  SlotPtr dropped;
  std::uint32_t new_path = 0;
  {
    std::unique_lock lock(slots_mu_);
    SlotPtr& sec = slots_[1];
    SlotPtr& pri = slots_[0];
    if (!sec || !sec->open() || (pri && pri->egress_id != sec->egress_id)) return {};
    SlotPtr up = std::move(sec);
    set_budget_from(*up->link);
    SlotPtr old = std::exchange(pri, std::move(up));
    const bool kept = old && old->open();
    if (kept) {
      sec = std::move(old);
    } else {
      dropped = std::move(old);
    }
    new_path = pri->path_id;
    std::lock_guard mp_lock(mp_mu_);
    multipath_.swap_path_records();
    multipath_.set_active_path(0);
    if (!kept) multipath_.reset_path_record(1);
  }
  if (dropped) dropped->task.abort();
  bump(counters_.ingress_failovers);
  bump_generation();
  paths_moved();
  return {true, new_path};
}

void SessionRouter::close_router_state() {
  SlotArray old;
  {
    std::unique_lock lock(slots_mu_);
    old = std::move(slots_);
  }
  for (auto& s : old)
    if (s) s->task.abort();
  bump_generation();
  all_bound_to_no_path();
}

void SessionRouter::all_bound_to_no_path() {
  std::lock_guard lock(flows_mu_);
  for (auto& [id, e] : flows_) {
    if (!e.is_bound()) continue;
    e.state = FlowRouteState::NoPath;
    e.held.clear();
  }
}

void SessionRouter::visit_plan_paths(std::uint32_t path_id, const std::vector<EgressPair>& pairs) {
  bool changed = false;
  {
    std::unique_lock lock(slots_mu_);
    for (auto& s : slots_) {
      if (!s || s->path_id != path_id) continue;
      if (pairs.empty() ? !s->egress_pairs.empty() : s->egress_pairs != pairs) {
        s->egress_pairs = pairs;
        changed = true;
      }
    }
  }
  if (!changed) return;
  {
    std::lock_guard lock(cache_mu_);
    decision_cache_.clear();
  }
  bump_generation();
}

void SessionRouter::set_path_first_leg(std::uint32_t path_id, double ms) {
  if (!std::isfinite(ms) || ms < 0) return;
  const double tenths = std::round(ms * 10.0);
  const auto v = tenths >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(tenths);
  std::shared_lock lock(slots_mu_);
  for (auto& s : slots_)
    if (s && s->path_id == path_id) s->first_leg_tenths.store(v);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> SessionRouter::slot_ids(SlotIndex i) const {
  std::shared_lock lock(slots_mu_);
  const auto& s = slots_[static_cast<std::size_t>(i)];
  if (!s) return std::nullopt;
  return std::pair{s->path_id, s->egress_id};
}

LinkPtr SessionRouter::slot_link(SlotIndex i) const {
  std::shared_lock lock(slots_mu_);
  const auto& s = slots_[static_cast<std::size_t>(i)];
  return s ? s->link : nullptr;
}

bool SessionRouter::slot_draining(SlotIndex i) const {
  std::shared_lock lock(slots_mu_);
  const auto& s = slots_[static_cast<std::size_t>(i)];
  return s && s->draining.load() != 0;
}

bool SessionRouter::slot_not_fresh(SlotIndex i) const {
  std::shared_lock lock(slots_mu_);
  const auto& s = slots_[static_cast<std::size_t>(i)];
  return s && s->not_fresh.load() != 0;
}

std::uint32_t SessionRouter::slot_first_leg_tenths(SlotIndex i) const {
  std::shared_lock lock(slots_mu_);
  const auto& s = slots_[static_cast<std::size_t>(i)];
  return s ? s->first_leg_tenths.load() : 0;
}

std::vector<EgressPair> SessionRouter::slot_egress_pairs(SlotIndex i) const {
  std::shared_lock lock(slots_mu_);
  const auto& s = slots_[static_cast<std::size_t>(i)];
  return s ? s->egress_pairs : std::vector<EgressPair>{};
}

bool validate_exit_scope(const ipc::ExitScope& scope) noexcept {
  switch (scope.kind) {
    case ipc::ExitScope::Kind::Auto:
      return true;
    case ipc::ExitScope::Kind::FixedPop:
      return scope.pop != 0;
    case ipc::ExitScope::Kind::Continent:
    case ipc::ExitScope::Kind::Region: {
      if (scope.name.empty() || scope.name.size() > 32) return false;
      return std::ranges::all_of(scope.name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
    }
  }
  return false;
}

}  // namespace tervik::supervision
