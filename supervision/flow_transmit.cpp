// Putting a flow's datagrams on its relay paths, the relay's flow budget, idle flows and the way back to direct.
#include <algorithm>
#include <limits>

#include "quic/datagram_send.hpp"
#include "quic/relay_wire.hpp"
#include "supervision/session_router.hpp"

namespace tervik::supervision {
namespace {

constexpr std::uint64_t kSharedFrameSkewMs = 5;

std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) noexcept {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}
std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void note_traffic(FlowEntry& e, std::size_t len) noexcept {
  e.activity_score = sat_add32(e.activity_score, 1);
  e.bytes_since_report = sat_add64(e.bytes_since_report, len);
  e.packets_since_report = sat_add64(e.packets_since_report, 1);
}

// The stamp of a datagram captured at `captured` on a link at `now`; none when it is too old to send.
std::optional<std::uint64_t> stamp_for(const RelayLink& link, MonoTime captured, MonoTime now) noexcept {
  const std::uint64_t clock = quic::session_clock_ms(link, now);
  const std::uint64_t age = quic::whole_ms_between(captured, now);
  if (age > quic::wire::kMaxAgeMs) return std::nullopt;
  return quic::wire::stamp_at_capture(clock, age);
}

using SendResult = std::expected<quic::SendOutcome, quic::QuicError>;

// One FlowData frame into `buf` and onto the link; the frame is built only when `built` is empty.
SendResult send_frame(const RouteTarget& t, std::span<std::uint8_t> buf, std::size_t& built, std::uint32_t flow_id,
                      std::uint32_t seq, ByteSpan d, std::uint64_t stamp) {
  if (built == 0) {
    auto n = quic::write_game_datagram_frame(buf, stamp, flow_id, seq, d);
    if (!n) return quic::SendOutcome::TooLarge;
    built = *n;
  }
  return quic::send_built_game_frame(*t.link, ByteSpan(buf.data(), built), d.size());
}

}  // namespace

void SessionRouter::count_overlay(std::size_t len) noexcept {
  bump(pending_logical_bytes_, len);
  bump(counters_.overlay_datagrams);
  bump(counters_.overlay_bytes, len);
}

bool SessionRouter::count_send(const RouteTarget& t, bool primary, const SendResult& r, std::size_t len) {
  PendingPathCounters& p = pending_[t.mp_index < 2 ? t.mp_index : 1];
  if (r && *r == quic::SendOutcome::Sent) {
    bump(p.tx_frames);
    bump(p.tx_bytes, len);
    if (!primary) bump(counters_.duplicated_datagrams);
    return true;
  }
  bump(p.tx_errors);
  if (primary) {
    if (!r) {
      bump(counters_.send_errors);
    } else if (*r == quic::SendOutcome::TooLarge) {
      bump(counters_.send_too_large);
    } else if (*r == quic::SendOutcome::BufferFull) {
      bump(counters_.send_congested);
    } else {
      bump(counters_.send_expired);
    }
  }
  return false;
}

bool SessionRouter::send_bound_flow_datagram(const RouteTarget& primary, const RouteTarget* second, FlowEntry& e,
                                             ByteSpan d, MonoTime captured, MonoTime now) {
  const bool fast = e.state == FlowRouteState::Bound && e.bound_egress == primary.egress_id &&
                    e.knows_path(primary.path_id) && (!second || e.knows_path(second->path_id));
  if (!fast) return bind_and_send_flow_datagram(primary, second, e, d, captured, now);
  const std::uint32_t seq = e.send_sequence++;
  note_traffic(e, d.size());

  std::array<std::uint8_t, quic::wire::kMaxDatagram> frame1;
  std::size_t built1 = 0;
  const auto stamp1 = stamp_for(*primary.link, captured, now);
  if (d.size() > quic::wire::kMaxPayload) {
    bump(pending_[primary.mp_index < 2 ? primary.mp_index : 1].tx_errors);
    bump(counters_.send_too_large);
    bump(counters_.send_failures);
    return false;
  }
  bool any = false;
  if (second) {
    const auto stamp2 = stamp_for(*second->link, captured, now);
    SendResult r2 = quic::SendOutcome::Stale;
    if (stamp2 && stamp1) {
      const std::uint64_t skew = *stamp2 > *stamp1 ? *stamp2 - *stamp1 : *stamp1 - *stamp2;
      if (skew > kSharedFrameSkewMs) {
        std::array<std::uint8_t, quic::wire::kMaxDatagram> frame2;
        std::size_t built2 = 0;
        r2 = send_frame(*second, frame2, built2, e.flow_id, seq, d, *stamp2);
      } else {
        r2 = send_frame(*second, frame1, built1, e.flow_id, seq, d, *stamp1);
      }
    } else if (stamp2) {
      std::size_t built2 = 0;
      std::array<std::uint8_t, quic::wire::kMaxDatagram> frame2;
      r2 = send_frame(*second, frame2, built2, e.flow_id, seq, d, *stamp2);
    }
    any = count_send(*second, false, r2, d.size()) || any;
  }
  SendResult r1 = quic::SendOutcome::Stale;
  if (stamp1) r1 = send_frame(primary, frame1, built1, e.flow_id, seq, d, *stamp1);
  any = count_send(primary, true, r1, d.size()) || any;
  if (any) {
    count_overlay(d.size());
    return true;
  }
  bump(counters_.send_failures);
  return false;
}

bool SessionRouter::bind_and_send_flow_datagram(const RouteTarget& primary, const RouteTarget* second, FlowEntry& e,
                                                ByteSpan d, MonoTime captured, MonoTime now) {
  if (e.bound_egress && *e.bound_egress != primary.egress_id) e.unbind();
  bool header = false;
  switch (e.state) {
    case FlowRouteState::Failsafe:
    case FlowRouteState::NoPath:
      return false;
    case FlowRouteState::BoundRetaining:
      header = e.open_headers < kOpenHeaders;
      break;
    case FlowRouteState::Bound:
      break;
    case FlowRouteState::Holding:
    case FlowRouteState::Unbound: {
      e.state = FlowRouteState::BoundRetaining;
      e.held.clear();
      e.held_bytes = 0;
      e.open_headers = 0;
      e.path_list.clear();
      e.reply_window.clear();
      e.bound_egress = primary.egress_id;
      bump(counters_.flows_opened);
      if (e.first_datagram_at) {
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
            now > *e.first_datagram_at ? now - *e.first_datagram_at : std::chrono::nanoseconds(0));
        e.first_datagram_at.reset();
        const auto us = static_cast<std::uint64_t>(waited.count());
        std::lock_guard lock(first_wait_mu_);
        if (first_wait_.size() < kMaxFirstWaitSamples)
          first_wait_.push_back(us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(us));
      }
      header = true;
      break;
    }
  }
  const std::uint32_t seq = e.send_sequence++;
  note_traffic(e, d.size());

  auto send_to = [&](const RouteTarget& t, bool is_primary) {
    const bool data = !header && e.knows_path(t.path_id);
    quic::SessionDatagram msg;
    if (data) {
      msg = quic::FlowData{e.flow_id, seq, d};
    } else if (t.egress_kind != 0) {
      msg = quic::FlowOpenTagged{e.flow_id, seq, t.egress_kind, e.remote_addr, e.remote_port, d};
    } else {
      msg = quic::FlowOpen{e.flow_id, seq, e.remote_addr, e.remote_port, d};
    }
    const SendResult r = quic::send_control_datagram(*t.link, msg, captured, now);
    const bool ok = count_send(t, is_primary, r, d.size());
    if (ok && !data) {
      if (!e.knows_path(t.path_id)) e.path_list.push_back(t.path_id);
      if (t.egress_kind != 0) bump(counters_.egress_ref_flows);
    }
    return ok;
  };
  bool any = send_to(primary, true);
  if (second) any = send_to(*second, false) || any;

  if (e.state == FlowRouteState::BoundRetaining) {
    if (header) ++e.open_headers;
    if (any && e.held.size() < kMaxRetained) e.held.push_back(HeldDatagram{Bytes(d.begin(), d.end()), captured});
  }
  if (any) {
    count_overlay(d.size());
  } else {
    bump(counters_.send_failures);
  }
  return any;
}

void SessionRouter::scan_router_flows(const LinkPtr& link, bool protect, std::uint32_t protected_id, MonoTime now) {
  const std::uint16_t budget = flow_budget_.load();
  const std::size_t half = budget / 2;
  const std::size_t ping_limit = half == 0 ? 1 : std::min<std::size_t>(half, 32);
  auto evict = [&](FlowEntry& e) {
    e.unbind();
    if (link) (void)quic::send_control_datagram(*link, quic::FlowClose{e.flow_id, 0}, now, now);
    bump(counters_.evictions);
    if (e.dest_class == domain::DestinationClass::sdr_ping) bump(counters_.sdr_ping_evictions);
  };
  // Lower is evicted first: (not ping, activity, id).
  auto choose = [&](bool pings_only) -> FlowEntry* {
    FlowEntry* best = nullptr;
    for (auto& [id, e] : flows_) {
      if (!e.is_bound() || (protect && id == protected_id)) continue;
      const bool ping = e.dest_class == domain::DestinationClass::sdr_ping;
      if (pings_only && !ping) continue;
      if (!best) {
        best = &e;
        continue;
      }
      const bool best_ping = best->dest_class == domain::DestinationClass::sdr_ping;
      const auto key = std::tuple(!ping, e.activity_score, e.flow_id);
      const auto best_key = std::tuple(!best_ping, best->activity_score, best->flow_id);
      if (key < best_key) best = &e;
    }
    return best;
  };
  auto count = [&](bool pings_only) {
    std::size_t n = 0;
    for (const auto& [id, e] : flows_)
      if (e.is_bound() && (!pings_only || e.dest_class == domain::DestinationClass::sdr_ping)) ++n;
    return n;
  };
  for (std::size_t n = count(true); n > ping_limit; --n) {
    FlowEntry* victim = choose(true);
    if (!victim) break;
    evict(*victim);
  }
  for (std::size_t n = count(false); n > budget; --n) {
    FlowEntry* victim = choose(false);
    if (!victim) break;
    evict(*victim);
  }
}

void SessionRouter::enter_flow_failsafe(FlowEntry& e, FailsafeReason reason, std::optional<ByteSpan> current) {
  auto inject = [&](ByteSpan d) {
    if (e.injector && e.injector->inject_direct(d)) {
      bump(counters_.reinjected_datagrams);
      bump(counters_.reinjected_bytes, d.size());
    }
  };
  for (const HeldDatagram& h : e.held) inject(h.bytes);
  if (current) inject(*current);
  e.held.clear();
  e.held_bytes = 0;
  switch (reason) {
    case FailsafeReason::FirstPacketBudget:
      bump(counters_.failsafe_budget);
      break;
    case FailsafeReason::RelayRejected:
      bump(counters_.failsafe_rejected);
      break;
    case FailsafeReason::PolicyBypass:
      bump(counters_.failsafe_policy_bypass);
      break;
  }
  e.state = FlowRouteState::Failsafe;
  e.failsafe_reason = reason;
}

std::size_t SessionRouter::sweep_idle_flows(MonoTime now) {
  std::size_t unbound = 0;
  std::shared_lock slots(slots_mu_);
  std::lock_guard lock(flows_mu_);
  for (auto& [id, e] : flows_) {
    e.activity_score >>= 1;
    if (!e.is_bound()) continue;
    const auto idle = now > e.last_activity ? now - e.last_activity : std::chrono::nanoseconds(0);
    const std::chrono::nanoseconds limit = e.dest_class == domain::DestinationClass::sdr_ping
                                               ? std::chrono::nanoseconds(kPingIdle)
                                               : std::chrono::nanoseconds(kFlowIdle);
    if (idle < limit) continue;
    for (const SlotPtr& s : slots_)
      if (s && e.knows_path(s->path_id)) (void)quic::send_control_datagram(*s->link, quic::FlowClose{id, 1}, now, now);
    e.unbind();
    bump(counters_.class_idle_evictions);
    ++unbound;
  }
  return unbound;
}

std::optional<MonoTime> SessionRouter::sweep_holds(MonoTime now) {
  std::optional<MonoTime> earliest;
  std::lock_guard lock(flows_mu_);
  for (auto& [id, e] : flows_) {
    if (e.state != FlowRouteState::Holding) continue;
    const MonoTime deadline = e.hold_start + kHoldBudget;
    if (deadline <= now) {
      enter_flow_failsafe(e, FailsafeReason::FirstPacketBudget);
    } else if (!earliest || deadline < *earliest) {
      earliest = deadline;
    }
  }
  return earliest;
}

}  // namespace tervik::supervision
