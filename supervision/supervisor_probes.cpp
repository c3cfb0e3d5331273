#include "supervision/supervisor_probes.hpp"

#include <algorithm>
#include <random>

#include "common/log.hpp"
#include "supervision/log_target.hpp"
#include "supervision/probe_send.hpp"

namespace tervik::supervision {

namespace {

constexpr std::size_t kRecentKeptAtRoundEnd = 16;

std::uint32_t random_probe_tag() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

std::uint32_t host_order(const SocketAddress& a) {
  const auto o = a.v4_octets();
  return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
}

const MeasuredPath* find_path(const PathWindows& w, std::uint32_t relay_id) {
  if (w.primary.path_id == relay_id) return &w.primary;
  for (const MeasuredPath& m : w.admitted)
    if (m.path_id == relay_id) return &m;
  return nullptr;
}

}  // namespace

SupervisorProbes::SupervisorProbes(ProbeSetup setup, RelayEwmaTable& memory,
                                   std::optional<std::filesystem::path> memory_file, const SessionSupervisor& core,
                                   MonoTime now, std::uint64_t now_ms, bool traffic_at_start)
    : setup_(std::move(setup)),
      memory_(memory),
      memory_file_(std::move(memory_file)),
      schedule_(setup_.stable_interval, traffic_at_start, setup_.probe_tag ? *setup_.probe_tag : random_probe_tag()),
      round_(core.settings().round_length),
      session_if_index_(core.primary().interface.if_index) {
  round_.start(now, now_ms);
  sync_paths(core);
}

void SupervisorProbes::sync_paths(const SessionSupervisor& core) {
  PathWindows next;
  next.direct = std::move(windows_.direct);
  next.explore = std::move(windows_.explore);
  auto carry = [&](const SupervisedPath& p, std::uint8_t role) {
    MeasuredPath m;
    if (MeasuredPath* old = windows_.find(p.relay_id())) m = std::move(*old);
    m.path_id = p.relay_id();
    m.role = role;
    m.interface_label = path_label(p.interface);
    return m;
  };
  next.primary = carry(core.primary(), kRolePrimary);
  for (const SupervisedPath& b : core.backups()) next.admitted.push_back(carry(b, b.role));
  windows_ = std::move(next);
}

std::size_t SupervisorProbes::drain(MonoTime now, std::uint64_t now_ms) {
  if (setup_.results) {
    for (auto& [path_id, result] : setup_.results->take()) {
      (void)path_id;  // the ledger knows the path of every probe it sent
      const MeasurementBooking b =
          record_measurement(ledger_, windows_, memory_, result, round_.started(), now, now_ms);
      if (b.multipath) notes_.push_back(*b.multipath);
      if (b.latency_changed) (void)schedule_.on_latency_change(b.path_id, now, queue_);
    }
  }
  std::size_t booked = 0;
  for (const DirectProbeResult& r : direct_results_->take())
    if (book_direct_result(windows_, r.started, r.outcome, round_.started())) ++booked;
  return booked;
}

bool SupervisorProbes::on_tick(MonoTime now, std::uint64_t now_ms, bool traffic, const SessionSupervisor& core,
                               const std::function<LinkPtr(std::uint32_t)>& link_of,
                               std::span<const SocketAddress> endpoints, const boost::asio::any_io_executor& executor) {
  std::vector<std::uint32_t> ids;
  for (const SupervisedPath& b : core.backups()) ids.push_back(b.relay_id());
  const auto target = select_probe_target(endpoints, core.plan().probe_targets);
  TickInputs in;
  in.now = now;
  in.game_traffic = traffic;
  in.primary_id = core.primary().relay_id();
  in.admitted_ids = ids;
  in.has_probe_target = target.has_value();
  in.explore_running = explore_.has_value();
  in.direct_probe_possible = target && target->target.target.is_v4();
  in.stable.round_ended = rounds_ended_ > 0;
  in.stable.direct_has_round_sample = !windows_.direct.round.empty();
  in.stable.last_switch = core.last_switch();
  in.stable.primary = summarise_path_stats(in.primary_id, windows_.primary.window, 0, false);

  const TickPlan plan = schedule_.on_tick(in, queue_);
  last_tick_active_ = plan.active;
  last_tick_began_round_ = plan.new_round;
  if (plan.new_round) {
    windows_.clear_round();
    round_.start(now, now_ms);
  }
  if (plan.probe) {
    if (interface_allows(*plan.probe, core)) {
      if (plan.cut_recent) windows_.cut_recent(kSlowModeRecentKept);
      send_probe(*plan.probe, now, core, link_of, target, executor);
    } else if (plan.active) {
      // Neither sent nor lost: the tick ends before the expiry scan and the round-end check.
      return false;
    }
  }
  if (plan.expire) expire(now, plan.active);
  return plan.round_end_check && round_.due(now);
}

void SupervisorProbes::send_probe(const ProbeOrder& order, MonoTime now, const SessionSupervisor& core,
                                  const std::function<LinkPtr(std::uint32_t)>& link_of,
                                  const std::optional<SelectedProbeTarget>& target,
                                  const boost::asio::any_io_executor& executor) {
  switch (order.kind) {
    case ProbeOrder::Kind::Liveness:
    case ProbeOrder::Kind::Measurement: {
      if (order.path > core.backups().size()) return;
      const std::uint32_t id = order.path == 0 ? core.primary().relay_id() : core.backups()[order.path - 1].relay_id();
      const bool measurement = order.kind == ProbeOrder::Kind::Measurement;
      const LinkPtr link = link_of(id);
      const ProbePath path{link.get(), setup_.table.get(), id, false};
      (void)send_scheduled_probe(schedule_, ledger_, windows_, path, measurement,
                                 measurement && target ? static_cast<std::uint16_t>(target->index) : 0,
                                 round_.started(), now);
      return;
    }
    case ProbeOrder::Kind::ExploreMeasurement: {
      if (!explore_ || !target) return;
      const ProbePath path{explore_->link.get(), explore_->table.get(), explore_->relay_id, true};
      (void)send_scheduled_probe(schedule_, ledger_, windows_, path, true, static_cast<std::uint16_t>(target->index),
                                 round_.started(), now);
      return;
    }
    case ProbeOrder::Kind::DirectProbe: {
      if (!target || !target->target.target.is_v4()) return;
      const SupervisorSettings& s = core.settings();
      DirectProbeRequest request;
      request.started = now;
      request.interface_index = s.default_route_index;
      if (s.default_route_addr != 0) request.source = s.default_route_addr;
      request.target = routing::Ipv4Endpoint{host_order(target->target.target), target->target.target.port};
      request.method = target->target.method;
      spawn_direct_probe(direct_probes_, executor, request, setup_.direct,
                         [q = direct_results_](const DirectProbeResult& r) { q->push(r); });
      return;
    }
  }
}

bool SupervisorProbes::interface_allows(const ProbeOrder& order, const SessionSupervisor& core) {
  if (!setup_.interface_gates) return true;
  std::uint32_t if_index = session_if_index_;
  const bool relay_path = order.kind == ProbeOrder::Kind::Liveness || order.kind == ProbeOrder::Kind::Measurement;
  if (relay_path && order.path <= core.backups().size()) {
    const SupervisedPath& p = order.path == 0 ? core.primary() : core.backups()[order.path - 1];
    if_index = p.interface.if_index;
  }
  std::shared_ptr<intercept::ProbeGate>& gate = gates_[if_index];
  if (!gate) gate = setup_.interface_gates->gate_for_interface(if_index);
  return !gate || gate->allow_probe();
}

void SupervisorProbes::expire(MonoTime now, bool active) {
  // The router's table first, then the explore relay's.
  quic::OutstandingProbes* const tables[] = {setup_.table.get(), explore_ ? explore_->table.get() : nullptr};
  for (const MultipathNote& n : expire_probes(tables, ledger_, windows_, round_.started(), now, active))
    notes_.push_back(n);
}

void SupervisorProbes::end_round(MonoTime now, std::uint64_t now_ms) {
  ++rounds_ended_;
  windows_.clear_round();
  windows_.cut_recent(kRecentKeptAtRoundEnd);
  if (round_.due(now)) round_.start(now, now_ms);
}

void SupervisorProbes::set_explore(std::optional<ExploreProbing> explore) {
  ledger_.forget_explore();
  explore_ = std::move(explore);
  if (!explore_) {
    windows_.explore.reset();
    return;
  }
  windows_.explore.emplace();
  windows_.explore->path_id = explore_->relay_id;
}

void SupervisorProbes::finish(std::uint64_t now_ms) {
  direct_probes_.cancel_all();
  save_memory(now_ms);
}

void SupervisorProbes::save_memory(std::uint64_t now_ms) {
  if (!memory_file_) return;
  // The memory is a hint for the next session, not state: a failed save only costs that hint.
  if (auto r = save_relay_ewma(memory_, *memory_file_, now_ms); !r)
    log::debug(kLogTarget, "relay latency memory not saved", {log::field("error", r.error().text)});
}

std::vector<RelayScore> SupervisorProbes::scores(const SessionSupervisor& core) const {
  const bool use_round = !core.plan().probe_targets.empty();
  std::vector<RelayScore> out;
  auto add = [&](const PathWindow& w, std::uint32_t id, bool open) {
    if (const auto s = summarise_path_stats(id, w, 0, use_round))
      out.push_back(RelayScore{s->cost_ms, s->p50_ms, s->spread_ms, s->loss_pct, id, open});
  };
  add(windows_.primary.window, core.primary().relay_id(), core.primary().open);
  for (const SupervisedPath& b : core.backups())
    if (const MeasuredPath* m = find_path(windows_, b.relay_id())) add(m->window, b.relay_id(), b.open);
  if (use_round) add(windows_.direct, 0, true);
  return out;
}

RelayPathFigures SupervisorProbes::figures(std::uint32_t relay_id) const {
  RelayPathFigures f;
  const MeasuredPath* m = find_path(windows_, relay_id);
  if (!m) return f;
  f.total_ms = median_sample_ms(m->window.round);
  f.first_leg_ms = median_sample_ms(m->window.recent);
  std::vector<std::uint32_t> egress;
  for (const routing::DecompositionSample& d : m->window.decomposition) egress.push_back(d.egress_rtt_us);
  if (!egress.empty()) {
    std::ranges::sort(egress);
    f.egress_ms = static_cast<double>(egress[(egress.size() - 1) / 2]) / 1000.0;
  }
  return f;
}

std::optional<double> SupervisorProbes::direct_p50_ms() const {
  return median_sample_ms(windows_.direct.round);
}

}  // namespace tervik::supervision
