#include "engine/session_stats.hpp"

#include <cstdlib>
#include <limits>

namespace tervik::engine {

void update_jitter(JitterEstimate& e, MonoTime now) noexcept {
  if (e.last_arrival) {
    std::int64_t interval = 0;
    if (now > *e.last_arrival) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *e.last_arrival).count();
      interval = us < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(us);
    }
    e.samples += 1;
    if (e.has_previous_interval) {
      const double diff = static_cast<double>(interval > e.previous_interval_us ? interval - e.previous_interval_us
                                                                                : e.previous_interval_us - interval);
      e.jitter_us += (diff - e.jitter_us) * 0.0625;
    }
    e.previous_interval_us = interval;
    e.has_previous_interval = true;
  }
  e.last_arrival = now;
}

SessionStats::SessionStats(std::optional<multipath::MultipathState> mp, std::string transport)
    : multipath(std::move(mp)), transport_label_(std::move(transport)) {
  if (multipath) decision_.store(multipath->redundancy_active(), std::memory_order_relaxed);
}

void SessionStats::fold_pending_locked() {
  // Taken with exchange: a count added while folding lands in this fold or the next, never in neither.
  std::uint64_t wire = 0;
  for (std::uint16_t i = 0; i < 2; ++i) {
    auto& c = pending_paths[i];
    auto& p = multipath->path(i);
    const std::uint64_t tx_bytes = c.tx_bytes.exchange(0, std::memory_order_relaxed);
    const std::uint64_t rx_first = c.rx_first.exchange(0, std::memory_order_relaxed);
    const std::uint64_t rx_dup = c.rx_duplicates.exchange(0, std::memory_order_relaxed);
    p.tx_frames += c.tx_frames.exchange(0, std::memory_order_relaxed);
    p.tx_bytes += tx_bytes;
    p.tx_errors += c.tx_errors.exchange(0, std::memory_order_relaxed);
    p.rx_first += rx_first;
    p.rx_duplicates += rx_dup;
    p.rx_frames += rx_first + rx_dup;
    wire += tx_bytes;
  }
  multipath->wire_bytes += wire;
  multipath->logical_bytes += pending_logical_bytes.exchange(0, std::memory_order_relaxed);
}

void SessionStats::record_arrival(MonoTime now) noexcept {
  update_jitter(jitter_, now);
  jitter_us_.store(jitter_.jitter_us, std::memory_order_relaxed);
  jitter_samples_.store(jitter_.samples, std::memory_order_relaxed);
}

void SessionStats::set_transport_label(std::string_view label) {
  std::string copy(label);
  std::lock_guard lock(transport_mutex_);
  transport_label_.swap(copy);
}

std::string SessionStats::transport_label() const {
  std::lock_guard lock(transport_mutex_);
  return transport_label_;
}

ipc::StatsSnapshot SessionStats::snapshot_session_counters() const {
  ipc::StatsSnapshot s;
  auto ld = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  s.tx_packets = ld(tx_packets);
  s.tx_bytes = ld(tx_bytes);
  s.tx_wire_bytes = ld(tx_wire_bytes);
  s.tx_errors = ld(tx_errors);
  s.rx_packets = ld(rx_packets);
  s.rx_bytes = ld(rx_bytes);
  s.rx_wire_bytes = ld(rx_wire_bytes);
  s.rx_dropped = ld(rx_dropped);
  s.rx_duplicates = ld(rx_duplicates);
  s.tx_redundant_copies = ld(tx_redundant_copies);
  s.delivery_dropped = ld(delivery_dropped);
  s.jitter_us = jitter_us_.load(std::memory_order_relaxed);
  s.jitter_samples = jitter_samples_.load(std::memory_order_relaxed);
  std::lock_guard mp(multipath_mutex);
  if (!multipath) return s;
  s.multipath = multipath->summarize_outcome_window();
  // What the packet path counted since the last fold; the fold runs under the lock held here, so nothing is
  // counted twice.
  for (std::size_t i = 0; i < s.multipath->paths.size() && i < pending_paths.size(); ++i) {
    auto& ps = s.multipath->paths[i];
    const auto& c = pending_paths[i];
    const std::uint64_t rx_first = ld(c.rx_first), rx_dup = ld(c.rx_duplicates);
    ps.tx_frames += ld(c.tx_frames);
    ps.tx_bytes += ld(c.tx_bytes);
    ps.tx_errors += ld(c.tx_errors);
    ps.rx_first += rx_first;
    ps.rx_duplicates += rx_dup;
    ps.rx_frames += rx_first + rx_dup;
  }
  return s;
}

}  // namespace tervik::engine
