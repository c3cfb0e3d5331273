#pragma once
// The shared statistics record of one relay tunnel session: traffic counters written by the session loop
// and read by status, the jitter of received datagrams, the label of the transport in use, and the snapshot
// the status and stop replies carry.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "ipc/session_stats.hpp"
#include "multipath/state.hpp"

namespace tervik::engine {

/// Inter-arrival jitter with a gain of 1/16.
struct JitterEstimate {
  bool has_previous_interval = false;
  std::int64_t previous_interval_us = 0;
  double jitter_us = 0.0;
  std::uint64_t samples = 0;
  std::optional<MonoTime> last_arrival;
};

/// Feeds one arrival: the first only records it, the second gives the first interval, the third on move
/// the jitter.
void update_jitter(JitterEstimate& estimate, MonoTime now) noexcept;

/// Per-path traffic of the multipath report as the packet path counts it, without the state's lock.
struct PendingPathCounters {
  std::atomic<std::uint64_t> tx_frames{0}, tx_bytes{0}, tx_errors{0}, rx_first{0}, rx_duplicates{0};
};

struct SessionStats {
  explicit SessionStats(std::optional<multipath::MultipathState> mp = std::nullopt, std::string transport = "udp");

  mutable std::mutex multipath_mutex;
  /// Under multipath_mutex; changed only through `with_multipath`, so the decision the packet path reads is
  /// always the state's own. Its per-path traffic counters lag `pending_paths` until the next fold.
  std::optional<multipath::MultipathState> multipath;
  /// What the packet path adds between two looks at the state (only with multipath state): atomics, so the
  /// per-datagram path takes no lock; `with_multipath` folds them in, the snapshot adds them on top.
  std::array<PendingPathCounters, 2> pending_paths;
  std::atomic<std::uint64_t> pending_logical_bytes{0};

  /// Runs `f(MultipathState&)` under the lock with the pending counters folded in, then publishes the
  /// redundancy decision for the packet path. False (and `f` not run) without multipath state.
  template <class F>
  bool with_multipath(F&& f) {
    std::lock_guard lock(multipath_mutex);
    if (!multipath) return false;
    fold_pending_locked();
    std::forward<F>(f)(*multipath);
    decision_.store(multipath->redundancy_active(), std::memory_order_release);
    return true;
  }
  /// The redundancy decision as last published: read on every game datagram, so it takes no lock.
  [[nodiscard]] multipath::MultipathDecision multipath_decision() const noexcept {
    return decision_.load(std::memory_order_acquire);
  }

  std::atomic<std::uint64_t> tx_packets{0}, tx_bytes{0}, tx_wire_bytes{0}, tx_errors{0}, rx_packets{0}, rx_bytes{0},
      rx_wire_bytes{0}, rx_dropped{0}, rx_duplicates{0}, tx_redundant_copies{0}, delivery_dropped{0};
  /// Fallback streams that ended under a running session (UDP receiving resumed each time).
  std::atomic<std::uint64_t> fallback_ends{0};
  /// Openings of a port-443 fallback tried and failed (tried again on the next probe tick).
  std::atomic<std::uint64_t> fallback_open_failures{0};

  /// Feeds one arrival to the jitter estimate. Only the session loop calls it: the estimate is its own, and
  /// readers see the published figures, so no lock is taken per datagram.
  void record_arrival(MonoTime now) noexcept;
  void set_transport_label(std::string_view label);
  [[nodiscard]] std::string transport_label() const;
  /// Counters read one by one: not an atomic cut across all of them.
  [[nodiscard]] ipc::StatsSnapshot snapshot_session_counters() const;

 private:
  void fold_pending_locked();

  std::atomic<multipath::MultipathDecision> decision_{0};
  JitterEstimate jitter_;  // the session loop's alone
  std::atomic<double> jitter_us_{0.0};
  std::atomic<std::uint64_t> jitter_samples_{0};
  mutable std::mutex transport_mutex_;
  std::string transport_label_;
};

/// Adds to a relaxed counter (one owner writes; readers only need each value whole).
inline void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) noexcept {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace tervik::engine
