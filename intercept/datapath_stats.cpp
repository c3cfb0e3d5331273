#include "intercept/datapath_stats.hpp"

#include <algorithm>
#include <cmath>

namespace tervik::intercept {
namespace {

std::uint64_t load(const std::atomic<std::uint64_t>& c) noexcept { return c.load(std::memory_order_relaxed); }

void record_all(LatencyHistogram& h, std::span<const std::uint64_t> samples) noexcept {
  for (const std::uint64_t v : samples) h.record(v == 0 ? 1 : v);
}

void push_stages(StageSamples& s, std::uint64_t c2w, std::uint64_t w2b, std::uint64_t b2r, std::uint64_t r2s,
                 std::uint64_t w2r) {
  s.lists[kCaptureToWake].push_back(c2w);
  s.lists[kWakeToBatch].push_back(w2b);
  s.lists[kBatchToRouted].push_back(b2r);
  s.lists[kRoutedToSent].push_back(r2s);
  s.lists[kWakeToRouted].push_back(w2r);
}

struct DatapathList {
  std::mutex mutex;
  std::vector<std::weak_ptr<DatapathShared>> entries;
};

DatapathList& datapath_list() {
  static DatapathList list;
  return list;
}

}  // namespace

StageSamples::StageSamples(std::size_t capacity) {
  for (auto& l : lists) l.reserve(capacity);
}

void StageSamples::clear() noexcept {
  for (auto& l : lists) l.clear();
}

void record_latency_samples(LockedHistogram& h, std::span<const std::uint64_t> samples) {
  if (samples.empty()) return;
  std::lock_guard lock(h.mutex);
  record_all(h.histogram, samples);
}

void merge_stage_samples(StageHistograms& h, const StageSamples& samples) {
  if (samples.lists[0].empty()) return;
  std::lock_guard lock(h.mutex);
  for (std::size_t i = 0; i < kStageCount; ++i) record_all(h.histograms[i], samples.lists[i]);
}

void flush_game_samples(std::vector<std::uint64_t>& latency, StageSamples& stages, GameStats& game) {
  record_latency_samples(game.latency, latency);
  merge_stage_samples(game.stages, stages);
  latency.clear();
  stages.clear();
}

void record_routed_stages(StageSamples& s, std::int64_t c, std::int64_t w, std::int64_t b, std::int64_t e,
                          std::int64_t frequency) {
  const std::int64_t w2 = std::max(c, w);
  push_stages(s, perf_ticks_to_ns(c, w2, frequency), perf_ticks_to_ns(w2, b, frequency),
              perf_ticks_to_ns(b, e, frequency), 0, perf_ticks_to_ns(w2, e, frequency));
}

void record_passthrough_stages(StageSamples& s, std::int64_t c, std::int64_t w, std::int64_t b, std::int64_t e,
                               std::uint64_t sent_ns, std::int64_t frequency) {
  const std::int64_t w2 = std::max(c, w);
  push_stages(s, perf_ticks_to_ns(c, w2, frequency), perf_ticks_to_ns(w2, b, frequency),
              perf_ticks_to_ns(b, e, frequency), sent_ns, perf_ticks_to_ns(w2, e, frequency));
}

double ns_to_us_1dp(std::uint64_t ns) noexcept { return std::round(static_cast<double>(ns) / 1000.0 * 10.0) / 10.0; }

ipc::LatencySummary summarise(const LatencyHistogram& h) noexcept {
  ipc::LatencySummary s;
  s.count = h.total_count();
  if (s.count == 0) return s;
  s.p50_us = ns_to_us_1dp(h.value_at_quantile(50, 100));
  s.p90_us = ns_to_us_1dp(h.value_at_quantile(90, 100));
  s.p99_us = ns_to_us_1dp(h.value_at_quantile(99, 100));
  s.max_us = ns_to_us_1dp(h.max());
  return s;
}

ipc::LatencySummary summarise_locked(const LockedHistogram& h) {
  std::lock_guard lock(h.mutex);
  return summarise(h.histogram);
}

ipc::DatapathStages summarise_stages(const StageHistograms& h) {
  std::lock_guard lock(h.mutex);
  return {summarise(h.histograms[kCaptureToWake]), summarise(h.histograms[kWakeToBatch]),
          summarise(h.histograms[kBatchToRouted]), summarise(h.histograms[kRoutedToSent]),
          summarise(h.histograms[kWakeToRouted])};
}

std::uint64_t uptime_ms(MonoTime start, MonoTime now) noexcept {
  if (start > now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

double average_batch(std::uint64_t packets, std::uint64_t batches) noexcept {
  if (batches == 0) return 0;
  return std::round(static_cast<double>(packets) / static_cast<double>(batches) * 100.0) / 100.0;
}

ipc::CaptureStats fill_capture_stats(const DatapathShared& d, MonoTime now) {
  const auto& c = d.counters;
  ipc::CaptureStats s;
  s.uptime_ms = uptime_ms(d.start, now);
  s.packets = load(c.packets);
  s.batches = load(c.batches);
  s.avg_batch = average_batch(s.packets, s.batches);
  s.game_packets = load(c.game_packets);
  s.foreign_packets = load(c.foreign_packets);
  s.held_packets = load(c.held_packets);
  s.hold_timeouts = load(c.hold_timeouts);
  s.reinject_errors = load(c.reinject_errors);
  s.handle_swaps = load(c.handle_swaps);
  s.network_handles = load(c.network_handles);
  s.classifications = load(c.classifications);
  s.offloaded_ports = load(c.offloaded_ports);
  s.known_ports = load(c.known_ports);
  s.games = load(c.games);
  s.latency = summarise_locked(d.latency);
  s.stages = summarise_stages(d.stages);
  return s;
}

ipc::DatapathStats build_game_record(std::uint32_t pid, std::uint64_t uptime, const GameCounters& g,
                                     const DatapathCounters& d, const LockedHistogram& latency,
                                     const StageHistograms& stages) {
  ipc::DatapathStats r;
  r.pid = pid;
  r.uptime_ms = uptime;
  r.ports = load(g.ports);
  r.flows = load(g.flows);
  r.overlay_flows = load(g.overlay_flows);
  r.packets = load(g.packets);
  r.batches = load(g.batches);
  r.overlay_packets = load(g.overlay_packets);
  r.direct_packets = load(g.direct_packets);
  r.overlay_bytes = load(g.overlay_bytes);
  r.direct_bytes = load(g.direct_bytes);
  r.fixed_egress_drops = load(g.fixed_egress_drops);
  r.reinject_errors = load(g.reinject_errors);
  r.replies_injected = load(g.replies_injected);
  r.reply_batches = load(g.reply_batches);
  r.reply_queue_full = load(g.reply_queue_full);
  r.reply_inject_errors = load(g.reply_inject_errors);
  r.gates = 0;
  r.sticky_direct_flows = r.flows > r.overlay_flows ? r.flows - r.overlay_flows : 0;
  r.avg_batch = average_batch(r.packets, r.batches);
  r.handle_swaps = load(d.handle_swaps);
  r.network_handles = load(d.network_handles);
  r.drops_total = r.fixed_egress_drops + r.reinject_errors + r.reply_queue_full + r.reply_inject_errors;
  r.latency = summarise_locked(latency);
  r.stages = summarise_stages(stages);
  return r;
}

namespace {
ipc::DatapathStats game_record(const DatapathShared& d, const GameStats& g, MonoTime now) {
  return build_game_record(g.pid, uptime_ms(g.start, now), g.counters, d.counters, g.latency, g.stages);
}
}  // namespace

std::vector<ipc::DatapathStats> game_stats_records(const DatapathShared& d, MonoTime now) {
  std::vector<std::shared_ptr<GameStats>> games;
  {
    std::lock_guard lock(d.stats_mutex);
    games.reserve(d.stats.size());
    for (const auto& [pid, g] : d.stats) games.push_back(g);
  }
  std::vector<ipc::DatapathStats> out;
  out.reserve(games.size());
  for (const auto& g : games) out.push_back(game_record(d, *g, now));
  return out;
}

std::optional<ipc::DatapathStats> snapshot_game_stats(const DatapathShared& d, std::uint32_t pid, MonoTime now) {
  std::shared_ptr<GameStats> g;
  {
    std::lock_guard lock(d.stats_mutex);
    const auto it = d.stats.find(pid);
    if (it == d.stats.end()) return std::nullopt;
    g = it->second;
  }
  return game_record(d, *g, now);
}

void register_datapath(const std::shared_ptr<DatapathShared>& d) {
  auto& list = datapath_list();
  std::lock_guard lock(list.mutex);
  list.entries.push_back(d);
}

std::vector<std::shared_ptr<DatapathShared>> live_datapaths() {
  auto& list = datapath_list();
  std::vector<std::shared_ptr<DatapathShared>> live;
  std::lock_guard lock(list.mutex);
  std::erase_if(list.entries, [](const auto& w) { return w.expired(); });
  for (const auto& w : list.entries) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  return live;
}

std::optional<ipc::CaptureStats> collect_capture_stats(MonoTime now) {
  const auto live = live_datapaths();
  if (live.empty()) return std::nullopt;
  return fill_capture_stats(*live.front(), now);
}

std::vector<ipc::DatapathStats> collect_datapath_stats(MonoTime now) {
  std::vector<ipc::DatapathStats> out;
  for (const auto& d : live_datapaths()) {
    auto records = game_stats_records(*d, now);
    out.insert(out.end(), records.begin(), records.end());
  }
  return out;
}

}  // namespace tervik::intercept
