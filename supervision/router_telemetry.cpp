// Read-outs of the session router: bound flows, the counters with first-wait percentiles, the multipath snapshot,
// the product telemetry since the last report and the per-destination traffic.
#include <algorithm>
#include <cmath>
#include <map>

#include "routing/ipv4.hpp"
#include "supervision/session_router.hpp"

namespace tervik::supervision {
namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

// Nearest rank: the sample at ceil(n × pct / 100) − 1 of the sorted list.
std::uint32_t nearest_rank(const std::vector<std::uint32_t>& sorted, std::size_t pct) noexcept {
  if (sorted.empty()) return 0;
  const std::size_t rank = (sorted.size() * pct + 99) / 100;
  return sorted[rank == 0 ? 0 : rank - 1];
}

}  // namespace

std::uint64_t SessionRouter::count_router_flows() {
  std::lock_guard lock(flows_mu_);
  std::uint64_t n = 0;
  for (const auto& [id, e] : flows_) n += e.is_bound() ? 1 : 0;
  return n;
}

RouterCountersSnapshot SessionRouter::snapshot_router_counters() {
  std::vector<std::uint32_t> samples;
  {
    std::lock_guard lock(first_wait_mu_);
    samples = first_wait_;
  }
  RouterCountersSnapshot s;
#define TERVIK_COUNTER_COPY(name) s.name = counters_.name.load(std::memory_order_relaxed);
  TERVIK_ROUTER_COUNTERS(TERVIK_COUNTER_COPY)
#undef TERVIK_COUNTER_COPY
  std::ranges::sort(samples);
  s.first_wait_samples = samples.size();
  s.first_wait_p50_us = nearest_rank(samples, 50);
  s.first_wait_p95_us = nearest_rank(samples, 95);
  s.first_wait_max_us = samples.empty() ? 0 : samples.back();
  return s;
}

void SessionRouter::drain_pending_counters_locked() {
  std::uint64_t wire = 0;
  for (std::uint16_t i = 0; i < 2; ++i) {
    mp::MultipathPath& p = multipath_.path(i);
    PendingPathCounters& c = pending_[i];
    const std::uint64_t tx_bytes = c.tx_bytes.exchange(0);
    const std::uint64_t rx_first = c.rx_first.exchange(0);
    const std::uint64_t rx_dup = c.rx_duplicates.exchange(0);
    p.tx_frames += c.tx_frames.exchange(0);
    p.tx_bytes += tx_bytes;
    p.tx_errors += c.tx_errors.exchange(0);
    p.rx_first += rx_first;
    p.rx_duplicates += rx_dup;
    p.rx_frames += rx_first + rx_dup;
    wire += tx_bytes;
  }
  multipath_.logical_bytes += pending_logical_bytes_.exchange(0);
  multipath_.wire_bytes += wire;
}

domain::MultipathSnapshot SessionRouter::snapshot_multipath() {
  std::lock_guard lock(mp_mu_);
  drain_pending_counters_locked();
  return multipath_.summarize_outcome_window();
}

routing::ProductTelemetry SessionRouter::take_product_telemetry() {
  const RouterCountersSnapshot c = snapshot_router_counters();
  const domain::MultipathSnapshot m = snapshot_multipath();
  std::uint64_t later_first = 0;
  for (std::size_t i = 1; i < m.paths.size(); ++i) later_first = sat_add(later_first, m.paths[i].rx_first);
  const std::array<std::uint64_t, 8> now = {
      c.overlay_bytes,
      c.reinjected_bytes,
      c.failsafe_budget,
      c.failsafe_rejected,
      c.failsafe_policy_bypass,
      sat_add(c.ingress_failovers, c.drain_migrations),
      sat_add(c.egress_failovers, c.liveness_failures),
      std::max(c.suspect_duplications, later_first),
  };
  routing::ProductTelemetry t;
  {
    std::lock_guard lock(baseline_mu_);
    const auto& b = baseline_;
    t.overlay_bytes = sat_sub(now[0], b[0]);
    t.direct_bytes = sat_sub(now[1], b[1]);
    static constexpr std::array<FailsafeReason, 3> kReasons = {
        FailsafeReason::FirstPacketBudget, FailsafeReason::RelayRejected, FailsafeReason::PolicyBypass};
    for (std::size_t k = 0; k < 3; ++k)
      if (now[2 + k] > b[2 + k])
        t.failsafe_reasons[std::string(failsafe_reason_name(kReasons[k]))] = now[2 + k] - b[2 + k];
    t.ingress_switches = sat_sub(now[5], b[5]);
    t.failovers = sat_sub(now[6], b[6]);
    t.dual_route_saves = sat_sub(now[7], b[7]);
    baseline_ = now;
  }
  t.flow_open_p50_us = c.first_wait_p50_us;
  t.flow_open_p95_us = c.first_wait_p95_us;
  return t;
}

std::vector<routing::DestinationSample> SessionRouter::take_destination_stats(
    std::chrono::nanoseconds interval, const std::unordered_map<std::uint32_t, std::uint32_t>& relay_processing_us) {
  struct Key {
    domain::DestinationClass dest_class;
    std::array<std::uint8_t, 3> prefix;
    std::uint32_t egress;
    auto operator<=>(const Key&) const = default;
  };
  std::map<Key, std::pair<std::uint64_t, std::uint64_t>> agg;
  {
    std::lock_guard lock(flows_mu_);
    for (auto& [id, e] : flows_) {
      if (e.packets_since_report == 0) continue;
      const std::uint64_t bytes = std::exchange(e.bytes_since_report, 0);
      const std::uint64_t packets = std::exchange(e.packets_since_report, 0);
      const std::array<std::uint8_t, 3> prefix = {e.remote_addr[0], e.remote_addr[1], e.remote_addr[2]};
      if (!routing::is_public_ipv4(routing::ipv4(prefix[0], prefix[1], prefix[2], 0))) continue;
      const std::uint32_t egress = e.is_bound() && e.bound_egress ? *e.bound_egress : 0;
      auto& slot = agg[Key{e.dest_class, prefix, egress}];
      slot.first = sat_add(slot.first, bytes);
      slot.second = sat_add(slot.second, packets);
    }
  }
  const double seconds = std::chrono::duration<double>(interval).count();
  std::vector<routing::DestinationSample> out;
  out.reserve(agg.size());
  for (const auto& [k, v] : agg) {
    routing::DestinationSample d;
    d.prefix24 = k.prefix;
    d.destination_class = k.dest_class;
    d.bytes = v.first;
    d.pps = destination_pps(v.second, seconds);
    d.egress_id = k.egress;
    if (auto it = relay_processing_us.find(k.egress); it != relay_processing_us.end()) d.rpp_p50_us = it->second;
    out.push_back(d);
  }
  std::ranges::sort(out, [](const routing::DestinationSample& a, const routing::DestinationSample& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    if (a.prefix24 != b.prefix24) return a.prefix24 < b.prefix24;
    return a.egress_id < b.egress_id;
  });
  if (out.size() > 32) out.resize(32);
  return out;
}

}  // namespace tervik::supervision
