#include "intercept/windivert/flow_correlator.hpp"

#include <algorithm>
#include <map>

#include "common/log.hpp"
#include "common/secure.hpp"
#include "intercept/ipv4_udp.hpp"
#include "intercept/log_target.hpp"

namespace tervik::intercept {

namespace {

std::uint32_t as_number(const Ipv4Bytes& a) { return load_be32(a.data()); }

FlowKeyHash random_flow_key_hash() {
  FlowKeyHash h;
  h.key = random_array<16>();
  return h;
}

}  // namespace

std::size_t FlowTupleHash::operator()(const FlowTuple& t) const noexcept {
  std::uint64_t a = (std::uint64_t{t.local_addr} << 32) | t.remote_addr;
  std::uint64_t b = (std::uint64_t{t.local_port} << 16) | t.remote_port;
  a ^= b * 0x9E3779B97F4A7C15ull;
  a ^= a >> 29;
  return static_cast<std::size_t>(a * 0xBF58476D1CE4E5B9ull);
}

ResendBatch::ResendBatch() {
  bytes.reserve(kResendBytes);
  addresses.reserve(kResendRecords);
  capture_ticks.reserve(kResendRecords);
  attribution.reserve(kResendRecords);
  triples.reserve(kResendRecords);
  latency.reserve(kResendRecords);
}

void ResendBatch::clear() noexcept {
  bytes.clear();
  addresses.clear();
  capture_ticks.clear();
  attribution.clear();
  triples.clear();
  latency.clear();
  stages.clear();
}

FlowCorrelator::FlowCorrelator(std::shared_ptr<DatapathShared> stats_, std::int64_t qpc_frequency_,
                               CorrelatorContext context_, std::shared_ptr<ReplyChannel> reply_channel_)
    : stats(std::move(stats_)),
      qpc_frequency(qpc_frequency_),
      hold_window(std::max<std::int64_t>(1, qpc_frequency_ / 500)),
      context(std::move(context_)),
      reply_channel(std::move(reply_channel_)),
      flows(64, random_flow_key_hash()) {
  draining.reserve(8);
}

// ---- attach -------------------------------------------------------------------------------------------------

std::uint32_t FlowCorrelator::attach_game_process(std::uint32_t pid, MonoTime now, bool recheck) {
  if (const auto it = attach_cache.find(pid); it != attach_cache.end()) {
    // A pending classification is never asked again: its decision arrives as a command.
    if (!recheck || it->second.code == kAttached || it->second.code == kRoutingPending) return it->second.code;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.decided_at);
    if (it->second.decided_at > now || age.count() <= 1) return it->second.code;
  }
  if (pid == context.own_pid) return adopt_routing(pid, OwnProcess{}, now);
  bump(stats->counters.classifications);
  if (!context.router) return adopt_routing(pid, NotRouted{}, now);
  auto decision = decided(context.router->classify_process(pid, decisions));
  if (!decision) {
    attach_cache.insert_or_assign(pid, AttachResult{kRoutingPending, now});
    return kRoutingPending;
  }
  return adopt_routing(pid, std::move(*decision), now);
}

void FlowCorrelator::apply_routing_decision(std::uint32_t pid, ProcessRouting routing, MonoTime now) {
  const auto it = attach_cache.find(pid);
  if (it == attach_cache.end() || it->second.code != kRoutingPending) return;  // the process went meanwhile
  (void)adopt_routing(pid, std::move(routing), now);
}

std::uint32_t FlowCorrelator::adopt_routing(std::uint32_t pid, ProcessRouting routing, MonoTime now) {
  std::uint32_t code = kNotGame;
  if (std::holds_alternative<OwnProcess>(routing)) {
    code = kOwnProcess;
  } else if (auto* routed = std::get_if<Routed>(&routing)) {
    code = kAttached;
    auto game = std::make_shared<GameStats>(pid, now);
    {
      std::lock_guard lock(stats->stats_mutex);
      stats->stats[pid] = game;
    }
    ProcessEntry entry;
    entry.bypass_ports = std::move(routed->bypass_ports);
    entry.factory = std::move(routed->flow_sink_factory);
    entry.stats = std::move(game);
    entry.latency.reserve(kRecvBatchRecords);
    processes.insert_or_assign(pid, std::move(entry));
    stats->counters.games.store(processes.size(), std::memory_order_relaxed);
    log::info(kLogTarget, "game process attached to the capture", {log::field("pid", pid)});
  }
  attach_cache.insert_or_assign(pid, AttachResult{code, now});
  if (code == kAttached) flow_counts.try_emplace(pid);
  return code;
}

// ---- classification -----------------------------------------------------------------------------------------

void FlowCorrelator::pass_through(ByteSpan packet, const DivertAddress& addr) {
  bump(stats->counters.foreign_packets);
  queue_resend(packet, addr, addr.timestamp, false, 0);
}

bool FlowCorrelator::hold_or_give_up(ByteSpan packet, const DivertAddress& addr, std::uint16_t port, bool fresh) {
  if (hold_packet(hold, packet, addr)) {
    if (fresh) bump(stats->counters.held_packets);
    return true;
  }
  if (pending_ports.erase(port)) ++hold_timeouts;
  port_owners.try_emplace(port, PortOwnerEntry{port, std::nullopt, {}, 0});
  pass_through(packet, addr);
  return false;
}

void FlowCorrelator::account(Outcome o, ByteSpan packet, const DivertAddress& addr, std::size_t payload_len,
                             std::uint32_t pid) {
  bump(stats->counters.game_packets);
  const auto proc = processes.find(pid);
  if (proc == processes.end()) {
    queue_resend(packet, addr, addr.timestamp, false, 0);
    return;
  }
  GameCounters& g = proc->second.stats->counters;
  bump(g.packets);
  switch (o) {
    case Outcome::Delivered: {
      bump(g.overlay_packets);
      bump(g.overlay_bytes, payload_len);
      const std::uint64_t ns = perf_ticks_to_ns(addr.timestamp, perf_counter_now(), qpc_frequency);
      resend.latency.push_back(ns);
      proc->second.latency.push_back(ns);
      resend.triples.push_back({addr.timestamp, true, pid});
      break;
    }
    case Outcome::Direct:
      bump(g.direct_bytes, payload_len);
      queue_resend(packet, addr, addr.timestamp, true, pid);
      break;
    case Outcome::Refused:
      bump(g.fixed_egress_drops);
      resend.triples.push_back({addr.timestamp, true, pid});
      break;
  }
}

void FlowCorrelator::classify(ByteSpan packet, const DivertAddress& addr, MonoTime t, std::int64_t q, bool fresh) {
  if (fresh) bump(stats->counters.packets);
  const auto parsed = parse_ipv4_udp(packet, addr.if_idx);
  if (!parsed) return pass_through(packet, addr);
  const EndpointRecord& e = parsed->endpoints;
  const FlowKey key{addr.if_idx, e.src_addr, e.src_port, e.dst_addr, e.dst_port};
  const ByteSpan payload = packet.subspan(parsed->payload_offset, parsed->payload_length);
  const std::uint16_t port = e.src_port;

  auto owner_it = port_owners.find(port);
  if (owner_it == port_owners.end()) {
    if (pending_ports.empty()) {
      pending_ports.emplace(port, q + hold_window);
      hold_or_give_up(packet, addr, port, fresh);
    } else if (const auto p = pending_ports.find(port); p != pending_ports.end()) {
      if (p->second > q) {
        hold_or_give_up(packet, addr, port, fresh);
      } else {
        expire_pending(q);
        pass_through(packet, addr);
      }
    } else if (pending_ports.size() >= kMaxPendingPorts) {
      port_owners.emplace(port, PortOwnerEntry{port, std::nullopt, {}, 0});
      pass_through(packet, addr);
    } else {
      pending_ports.emplace(port, q + hold_window);
      hold_or_give_up(packet, addr, port, fresh);
    }
    return;
  }
  PortOwnerEntry& entry = owner_it->second;
  if (entry.owners.empty()) return pass_through(packet, addr);

  if (entry.owners.size() >= 2) {
    // Ambiguous: only an existing flow keeps its course; nothing new is opened.
    const auto f = flows.find(key);
    if (f == flows.end()) return pass_through(packet, addr);
    f->second.last_seen = t;
    return account(f->second.active ? Outcome::Refused : Outcome::Direct, packet, addr, payload.size(),
                   f->second.pid);
  }

  const std::uint32_t pid = entry.owners.front();
  const std::uint32_t code = attach_game_process(pid, t, false);
  if (code == kRoutingPending) return pass_through(packet, addr);  // not counted towards offloading the port
  if (code != kAttached) {
    if (entry.other_packets != UINT32_MAX) ++entry.other_packets;
    if ((code == kOwnProcess || entry.other_packets >= kNonGamePacketsBeforeOffload) &&
        offload.size() < kMaxOffloadPorts)
      offload.insert(port);
    return pass_through(packet, addr);
  }

  auto f = flows.find(key);
  if (f == flows.end()) {
    FlowCount& fc = flow_counts[pid];
    if (fc.limited || fc.flows >= kMaxFlowsPerProcess) {
      fc.limited = true;
      return account(Outcome::Direct, packet, addr, payload.size(), pid);
    }
    ++fc.flows;
    const FlowTuple tuple{as_number(e.src_addr), e.src_port, as_number(e.dst_addr), e.dst_port};
    const auto rec = flow_records.find(tuple);
    bool may_tunnel = false;
    if (armed) {
      std::int64_t ref = armed_since;
      if (const auto r = resume_times.find(port); r != resume_times.end()) ref = std::max(ref, r->second);
      const bool record_old = rec == flow_records.end() || rec->second.established_at <= ref;
      const bool bind_old = !entry.bind_time || *entry.bind_time <= ref;
      may_tunnel = !(record_old && bind_old);
    }
    const auto proc = processes.find(pid);
    std::unique_ptr<FlowSink> sink;
    if (may_tunnel && proc != processes.end()) {
      const auto& bypass = proc->second.bypass_ports;
      if (std::find(bypass.begin(), bypass.end(), e.dst_port) == bypass.end()) {
        auto ctx = std::make_shared<FlowContext>(proc->second.counters(), key, addr.sub_if_idx,
                                                 (addr.flags & platform::kAddrLoopback) != 0);
        sink = proc->second.factory->open_flow_sink(key, ReplyPath(reply_channel, std::move(ctx)));
      }
    }
    if (proc != processes.end()) proc->second.factory->note_flow_destination(key);
    FlowEntry fe;
    if (rec != flow_records.end()) fe.endpoint_id = rec->second.endpoint_id;
    fe.last_seen = t;
    fe.sink = std::move(sink);
    fe.pid = pid;
    f = flows.emplace(key, std::move(fe)).first;
  } else {
    f->second.last_seen = t;
  }

  FlowEntry& fe = f->second;
  Outcome o;
  if (!fe.sink) {
    o = fe.active ? Outcome::Refused : Outcome::Direct;
  } else if (fe.sink->route_flow_packet(payload)) {
    if (fe.sink->flow_is_direct()) {
      fe.sink.reset();
      fe.active = false;
    } else {
      fe.active = true;
    }
    o = Outcome::Delivered;
  } else if (!fe.active) {
    fe.sink.reset();  // refused its first datagram: direct from now on
    o = Outcome::Direct;
  } else if (fe.sink->flow_is_direct()) {
    fe.sink.reset();
    fe.active = false;
    o = Outcome::Direct;
  } else {
    o = Outcome::Refused;
  }
  account(o, packet, addr, payload.size(), fe.pid);
}

// ---- events and commands ------------------------------------------------------------------------------------

void FlowCorrelator::apply_socket_event(const DivertAddress& ev, MonoTime now) {
  if ((ev.flags & platform::kAddrIpv6) || ev.local_port == 0) return;
  const auto kind = static_cast<platform::DivertEvent>(ev.event);
  if (kind == platform::DivertEvent::SocketClose && ev.remote_port != 0) return;
  const std::uint16_t p = ev.local_port;
  const std::uint32_t pid = ev.process_id;
  if (kind == platform::DivertEvent::SocketBind) {
    const std::uint32_t code = attach_game_process(pid, now, true);
    pending_ports.erase(p);
    if (auto it = port_owners.find(p); it != port_owners.end()) {
      auto& owners = it->second.owners;
      if (std::find(owners.begin(), owners.end(), pid) == owners.end()) {
        if (owners.empty()) {
          it->second.bind_time.reset();
        } else {
          // A second owner makes the port ambiguous: its flows lose their sinks.
          for (auto& [key, fe] : flows) {
            if (key.src_port != p || !fe.sink) continue;
            if (fe.sink->flow_is_direct()) fe.active = false;
            fe.sink.reset();
          }
        }
        owners.push_back(pid);
      }
    } else {
      port_owners.emplace(p, PortOwnerEntry{p, ev.timestamp, {pid}, 0});
    }
    if (code == kOwnProcess && offload.size() < kMaxOffloadPorts) offload.insert(p);
  } else if (kind == platform::DivertEvent::SocketClose) {
    release_port_owner(pid, p);
  }
}

void FlowCorrelator::apply_flow_event(const DivertAddress& ev) {
  if (ev.flags & platform::kAddrIpv6) return;
  const auto cached = attach_cache.find(ev.process_id);
  if (cached == attach_cache.end() || cached->second.code != kAttached) return;
  const FlowTuple tuple{ev.local_addr, ev.local_port, ev.remote_addr, ev.remote_port};
  auto matches = [&](const FlowKey& k) {
    return as_number(k.src_addr) == tuple.local_addr && k.src_port == tuple.local_port &&
           as_number(k.dst_addr) == tuple.remote_addr && k.dst_port == tuple.remote_port;
  };
  const auto kind = static_cast<platform::DivertEvent>(ev.event);
  if (kind == platform::DivertEvent::FlowEstablished) {
    if (auto it = flow_records.find(tuple); it != flow_records.end()) {
      it->second = {ev.endpoint_id, ev.timestamp};
    } else if (flow_records.size() < kMaxFlowRecords) {
      flow_records.emplace(tuple, FlowRecord{ev.endpoint_id, ev.timestamp});
    }
    for (auto& [key, fe] : flows) {
      if (!matches(key) || fe.endpoint_id) continue;
      fe.endpoint_id = ev.endpoint_id;
      if (const auto proc = processes.find(fe.pid); proc != processes.end())
        proc->second.factory->note_flow_destination(key);
    }
  } else if (kind == platform::DivertEvent::FlowDeleted) {
    if (auto it = flow_records.find(tuple); it != flow_records.end() && it->second.endpoint_id == ev.endpoint_id)
      flow_records.erase(it);
    for (auto it = flows.begin(); it != flows.end();) {
      const bool same_endpoint = !it->second.endpoint_id || *it->second.endpoint_id == ev.endpoint_id;
      if (it->second.pid == ev.process_id && matches(it->first) && same_endpoint) {
        auto next = std::next(it);
        drop_flow(it);
        it = next;
      } else {
        ++it;
      }
    }
  }
}

void FlowCorrelator::drop_flow(std::unordered_map<FlowKey, FlowEntry, FlowKeyHash>::iterator it) {
  if (auto fc = flow_counts.find(it->second.pid); fc != flow_counts.end() && fc->second.flows > 0) --fc->second.flows;
  flows.erase(it);
}

void FlowCorrelator::release_port_owner(std::uint32_t pid, std::uint16_t port) {
  const auto it = port_owners.find(port);
  if (it == port_owners.end()) return;
  std::erase(it->second.owners, pid);
  if (!it->second.owners.empty()) return;
  port_owners.erase(it);
  offload.erase(port);
  std::erase_if(flow_records, [&](const auto& r) { return r.first.local_port == port; });
}

void FlowCorrelator::apply_owner_snapshot(const OwnerSnapshot& snapshot) {
  std::map<std::uint16_t, std::vector<std::uint32_t>> by_port;
  for (const auto& [port, pid] : snapshot.pairs) {
    if (port == 0) continue;
    auto& list = by_port[port];
    if (std::find(list.begin(), list.end(), pid) == list.end()) list.push_back(pid);
  }
  std::vector<std::uint16_t> gone;
  for (const auto& [port, entry] : port_owners) {
    if (by_port.contains(port)) continue;
    if (!entry.bind_time || *entry.bind_time < snapshot.taken_at) gone.push_back(port);
  }
  for (const auto port : gone) {
    const auto it = port_owners.find(port);
    if (it->second.owners.empty()) {
      port_owners.erase(it);
      continue;
    }
    const auto owners = it->second.owners;
    for (const auto pid : owners) release_port_owner(pid, port);
  }
  for (auto& [port, list] : by_port) {
    if (pending_ports.contains(port)) continue;
    auto& entry = port_owners.try_emplace(port, PortOwnerEntry{port, std::nullopt, {}, 0}).first->second;
    if (entry.owners.empty()) entry.owners = list;
  }
}

void FlowCorrelator::apply_process_gone(std::uint32_t pid) {
  flow_counts.erase(pid);
  attach_cache.erase(pid);
  std::erase_if(flows, [&](const auto& f) { return f.second.pid == pid; });
  if (auto it = processes.find(pid); it != processes.end()) {
    flush_game_samples(it->second.latency, it->second.stages, *it->second.stats);
    processes.erase(it);
  }
  {
    std::lock_guard lock(stats->stats_mutex);
    stats->stats.erase(pid);
  }
  stats->counters.games.store(processes.size(), std::memory_order_relaxed);
}

void FlowCorrelator::apply_tick(MonoTime now) {
  for (auto it = flows.begin(); it != flows.end();) {
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_seen);
    if (idle.count() > kIdleFlowEviction.count() - 1) {
      auto next = std::next(it);
      drop_flow(it);
      it = next;
    } else {
      ++it;
    }
  }
  std::erase_if(attach_cache, [&](const auto& a) {
    if (a.second.code == kAttached || a.second.code == kRoutingPending ||
        now - a.second.decided_at < kStaleAttachResult)
      return false;
    for (const auto& [port, entry] : port_owners) {
      if (std::find(entry.owners.begin(), entry.owners.end(), a.first) != entry.owners.end()) return false;
    }
    return true;
  });
  refresh_gauges();
}

void FlowCorrelator::refresh_gauges() {
  stats->counters.known_ports.store(port_owners.size(), std::memory_order_relaxed);
  for (auto& [pid, proc] : processes) {
    std::uint64_t ports = 0, overlay = 0;
    for (const auto& [port, entry] : port_owners) {
      if (std::find(entry.owners.begin(), entry.owners.end(), pid) != entry.owners.end()) ++ports;
    }
    for (const auto& [key, fe] : flows) {
      if (fe.pid == pid && fe.sink) ++overlay;
    }
    const auto fc = flow_counts.find(pid);
    GameCounters& g = proc.stats->counters;
    g.ports.store(ports, std::memory_order_relaxed);
    g.flows.store(fc == flow_counts.end() ? 0 : fc->second.flows, std::memory_order_relaxed);
    g.overlay_flows.store(overlay, std::memory_order_relaxed);
  }
}

void FlowCorrelator::expire_pending(std::int64_t q) {
  for (auto it = pending_ports.begin(); it != pending_ports.end();) {
    if (it->second <= q) {
      port_owners.try_emplace(it->first, PortOwnerEntry{it->first, std::nullopt, {}, 0});
      ++hold_timeouts;
      it = pending_ports.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::int64_t> FlowCorrelator::earliest_hold_deadline() const {
  std::optional<std::int64_t> earliest;
  for (const auto& [port, deadline] : pending_ports) {
    if (!earliest || deadline < *earliest) earliest = deadline;
  }
  return earliest;
}

void FlowCorrelator::arm(const std::set<std::uint16_t>& ports, std::int64_t armed_at) {
  if (!armed) {
    armed = true;
    armed_since = armed_at;
    resume_times.clear();
  } else {
    for (const auto p : armed_ports) {
      if (!ports.contains(p)) resume_times[p] = armed_at;
    }
  }
  armed_ports = ports;
}

void FlowCorrelator::disarm() {
  armed = false;
  resume_times.clear();
  armed_ports.clear();
}

}  // namespace tervik::intercept
