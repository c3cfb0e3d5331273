// The flows of a session router: opening a flow and its sink, each outbound datagram (fast path over the sink's
// cached route, else a route decision), the first-packet hold, and the messages a relay sends about flows.
#include "common/clock.hpp"
#include "quic/datagram_send.hpp"
#include "quic/relay_wire.hpp"
#include "routing/ipv4.hpp"
#include "supervision/session_router.hpp"

namespace tervik::supervision {
namespace {

constexpr std::uint32_t kPromotionCount = 20;

bool link_open(const RouteTarget& t) {
  return quic::is_connection_open(*t.link);
}

}  // namespace

std::unique_ptr<RouterFlowSink> SessionRouter::open_flow_sink(const intercept::FlowKey& key,
                                                              intercept::ReplyPath injector,
                                                              std::shared_ptr<TaskGuard> pacing) {
  const std::uint32_t id = next_flow_id_.fetch_add(1);
  bump(counters_.flows);
  const MonoTime now = clock_->mono_now();
  std::shared_ptr<const routing::DestinationClassIndex> index;
  {
    std::shared_lock lock(class_index_mu_);
    index = class_index_;
  }
  const std::uint32_t address = routing::ipv4(key.dst_addr[0], key.dst_addr[1], key.dst_addr[2], key.dst_addr[3]);
  const routing::Classification c = routing::classify_destination(*index, address, key.dst_port, clock_->unix_ms());
  const domain::DestinationClass dest_class = c.destination_class;
  std::uint8_t action = 0;
  {
    std::shared_lock lock(policy_mu_);
    action = choose_policy_action(policy_, dest_class, key.dst_port);
  }
  FlowEntry e;
  e.flow_id = id;
  e.injector = std::make_shared<intercept::ReplyPath>(std::move(injector));
  e.last_activity = now;
  e.promo_start = now;
  if (action == static_cast<std::uint8_t>(PolicyAction::Bypass)) {
    e.state = FlowRouteState::Failsafe;
    e.failsafe_reason = FailsafeReason::PolicyBypass;
  }
  e.follow_session = action == static_cast<std::uint8_t>(PolicyAction::FollowSession);
  if (c.label) e.label = std::string(*c.label);
  e.path_list.reserve(2);
  e.remote_addr = key.dst_addr;
  e.remote_port = key.dst_port;
  e.dest_class = dest_class;
  {
    std::lock_guard lock(flows_mu_);
    flows_.insert_or_assign(id, std::move(e));
  }
  return std::make_unique<RouterFlowSink>(shared_from_this(), std::move(pacing), id);
}

void SessionRouter::promote_step(FlowEntry& e, MonoTime now) {
  const auto d = now > e.promo_start ? now - e.promo_start : std::chrono::nanoseconds(0);
  bool promote = false;
  if (d < std::chrono::seconds(1)) {
    if (e.promo_count < 0xFFFFFFFFu) ++e.promo_count;
    promote = e.promo_count > kPromotionCount && e.promo_streak >= 1 && e.promo_streak <= 254;
  } else if (d < std::chrono::seconds(2) && e.promo_count > kPromotionCount) {
    if (e.promo_streak < 255) ++e.promo_streak;
    e.promo_start = now;
    e.promo_count = 1;
    promote = e.promo_streak >= 2;
  } else {
    e.promo_streak = 0;
    e.promo_start = now;
    e.promo_count = 1;
  }
  if (promote) {
    e.dest_class = domain::DestinationClass::sdr_session;
    bump(counters_.sdr_promotions);
  }
}

bool SessionRouter::route_flow_packet(SinkRouteCache& cache, std::uint32_t flow_id, ByteSpan d) {
  const MonoTime now = clock_->mono_now();
  // Fast path: the cached route is current and its links are open.
  if (cache.primary && cache.generation == generation_.load() && link_open(*cache.primary) &&
      (!cache.second || link_open(*cache.second))) {
    std::unique_lock lock(flows_mu_);
    auto it = flows_.find(flow_id);
    if (it == flows_.end()) return false;
    FlowEntry& e = it->second;
    if (e.is_bound() && e.bound_egress == cache.primary->egress_id) {
      e.last_activity = now;
      if (e.dest_class == domain::DestinationClass::sdr_ping) promote_step(e, now);
      return send_bound_flow_datagram(*cache.primary, cache.second ? &*cache.second : nullptr, e, d, now, now);
    }
  }

  // Slow path: read what the decision needs, decide without the flow lock, then look the flow up again.
  std::optional<std::uint32_t> bound;
  std::optional<std::string> label;
  domain::DestinationClass dest_class = domain::DestinationClass::unknown;
  bool follow = false;
  {
    std::lock_guard lock(flows_mu_);
    auto it = flows_.find(flow_id);
    if (it == flows_.end()) return false;
    const FlowEntry& e = it->second;
    if (e.state != FlowRouteState::NoPath) bound = e.bound_egress;
    if (!bound) label = e.label;
    dest_class = e.dest_class;
    follow = e.follow_session;
  }
  FlowRouteDecision decision = decide_flow_route(bound.has_value(), bound.value_or(0), dest_class, label, follow);
  const std::uint64_t generation = generation_.load();

  std::unique_lock lock(flows_mu_);
  auto it = flows_.find(flow_id);
  if (it == flows_.end()) return false;
  FlowEntry& e = it->second;
  if (e.send_sequence == 0 && e.state == FlowRouteState::Unbound && !e.first_datagram_at) e.first_datagram_at = now;
  e.last_activity = now;
  if (e.dest_class == domain::DestinationClass::sdr_ping) promote_step(e, now);
  if (e.state == FlowRouteState::NoPath && decision.primary) {
    e.unbind();
    bump(counters_.rehomed_flows);
  }
  if (e.state == FlowRouteState::Failsafe || e.state == FlowRouteState::NoPath) {
    cache.forget();
    return false;
  }
  if (!decision.primary) {
    switch (e.state) {
      case FlowRouteState::Unbound: {
        e.state = FlowRouteState::Holding;
        e.held.clear();
        e.held.push_back(HeldDatagram{Bytes(d.begin(), d.end()), now});
        e.hold_start = now;
        e.held_bytes = d.size();
        bump(counters_.held_datagrams);
        lock.unlock();
        pacing_wakeup_.notify();
        return true;
      }
      case FlowRouteState::Holding: {
        const bool over_time = now - e.hold_start > kHoldBudget;
        if (over_time || e.held.size() >= kMaxHeldDatagrams || e.held_bytes + d.size() > kMaxHeldBytes) {
          enter_flow_failsafe(e, FailsafeReason::FirstPacketBudget, d);
          return true;
        }
        e.held.push_back(HeldDatagram{Bytes(d.begin(), d.end()), now});
        e.held_bytes += d.size();
        bump(counters_.held_datagrams);
        return true;
      }
      default:
        return false;  // a bound flow without a route: the datagram is dropped
    }
  }
  const RouteTarget& primary = *decision.primary;
  const RouteTarget* second = decision.second ? &*decision.second : nullptr;
  bool sent = false;
  if (e.state == FlowRouteState::Holding) {
    std::vector<HeldDatagram> held = std::move(e.held);
    e.held.clear();
    e.held_bytes = 0;
    e.state = FlowRouteState::Unbound;
    for (const HeldDatagram& h : held) (void)bind_and_send_flow_datagram(primary, second, e, h.bytes, h.captured, now);
    sent = send_bound_flow_datagram(primary, second, e, d, now, now);
  } else {
    const bool was_unbound = e.state == FlowRouteState::Unbound;
    sent = send_bound_flow_datagram(primary, second, e, d, now, now);
    if (was_unbound) scan_router_flows(primary.link, true, flow_id, now);
  }
  if (e.bound_egress == primary.egress_id) {
    cache.generation = generation;
    cache.primary = std::move(decision.primary);
    cache.second = std::move(decision.second);
  } else {
    cache.forget();
  }
  return sent;
}

bool SessionRouter::flow_is_direct(std::uint32_t flow_id) {
  std::lock_guard lock(flows_mu_);
  auto it = flows_.find(flow_id);
  return it != flows_.end() && it->second.state == FlowRouteState::Failsafe;
}

std::optional<FlowRouteState> SessionRouter::flow_state(std::uint32_t flow_id) {
  std::lock_guard lock(flows_mu_);
  auto it = flows_.find(flow_id);
  if (it == flows_.end()) return std::nullopt;
  return it->second.state;
}

void SessionRouter::drop_flow(std::uint32_t flow_id) {
  std::optional<FlowEntry> gone;
  {
    std::lock_guard lock(flows_mu_);
    auto node = flows_.extract(flow_id);
    if (node.empty()) return;
    gone = std::move(node.mapped());
  }
  if (!gone->is_bound()) return;
  const MonoTime now = clock_->mono_now();
  std::shared_lock lock(slots_mu_);
  for (const SlotPtr& s : slots_)
    if (s && gone->knows_path(s->path_id))
      (void)quic::send_control_datagram(*s->link, quic::FlowClose{flow_id, 1}, now, now);
}

void SessionRouter::on_path_message(std::uint32_t path_id, const quic::SessionDatagram& message, MonoTime received) {
  if (const auto* data = std::get_if<quic::FlowData>(&message)) {
    int slot = -1;
    {
      std::shared_lock lock(slots_mu_);
      for (int i = 0; i < 2; ++i)
        if (slots_[i] && slots_[i]->path_id == path_id) slot = i;
    }
    std::shared_ptr<intercept::ReplyPath> injector;
    bool accepted = false;
    {
      std::lock_guard lock(flows_mu_);
      auto it = flows_.find(data->flow_id);
      if (it != flows_.end() && it->second.is_bound()) {
        FlowEntry& e = it->second;
        if (e.state == FlowRouteState::BoundRetaining) {
          e.held.clear();
          e.state = FlowRouteState::Bound;
        }
        e.last_activity = clock_->mono_now();
        accepted = e.reply_window.accept(data->sequence);
        if (accepted) injector = e.injector;
      }
    }
    if (!accepted) {
      bump(counters_.duplicate_replies_dropped);
      if (slot >= 0) bump(pending_[slot].rx_duplicates);
      return;
    }
    if (slot >= 0) bump(pending_[slot].rx_first);
    if (injector->inject_reply(data->payload)) bump(counters_.replies);
    return;
  }
  if (const auto* close = std::get_if<quic::FlowClose>(&message)) {
    std::lock_guard lock(flows_mu_);
    auto it = flows_.find(close->flow_id);
    if (it == flows_.end()) return;
    FlowEntry& e = it->second;
    std::erase(e.path_list, path_id);
    if (e.path_list.empty() && e.is_bound()) e.unbind();
    return;
  }
  if (const auto* rejected = std::get_if<quic::FlowRejected>(&message)) {
    bump(counters_.rejects);
    std::lock_guard lock(flows_mu_);
    auto it = flows_.find(rejected->flow_id);
    if (it == flows_.end()) return;
    FlowEntry& e = it->second;
    std::erase(e.path_list, path_id);
    if (e.path_list.empty() && e.state == FlowRouteState::BoundRetaining)
      enter_flow_failsafe(e, FailsafeReason::RelayRejected);
    return;
  }
  if (std::holds_alternative<quic::ProbeReply>(message)) {
    if (!probes_) return;
    if (auto r = quic::match_probe_reply(*probes_, message, received); r && on_probe_result_)
      on_probe_result_(path_id, *r);
    return;
  }
  if (const auto* notice = std::get_if<quic::RelayNotice>(&message)) {
    if ((notice->notice_flags & quic::wire::kNoticeDraining) != 0) handle_peer_draining(path_id);
  }
}

RouterFlowSink::~RouterFlowSink() {
  router_->drop_flow(flow_id_);
}

bool RouterFlowSink::route_flow_packet(ByteSpan payload) {
  return router_->route_flow_packet(cache_, flow_id_, payload);
}

bool RouterFlowSink::flow_is_direct() {
  return router_->flow_is_direct(flow_id_);
}

}  // namespace tervik::supervision
