#pragma once
// The shared statistics record of one relay tunnel session: traffic counters written by the session loop
// and read by status, the jitter of received datagrams, the label of the transport in use, and the snapshot
// the status and stop replies carry.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "engine/multipath_state.hpp"
#include "ipc/session_stats.hpp"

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

struct SessionStats {
  explicit SessionStats(std::optional<MultipathState> mp = std::nullopt, std::string transport = "udp")
      : multipath(std::move(mp)), transport_label_(std::move(transport)) {}

  mutable std::mutex multipath_mutex;
  std::optional<MultipathState> multipath;  // under multipath_mutex

  std::atomic<std::uint64_t> tx_packets{0}, tx_bytes{0}, tx_wire_bytes{0}, tx_errors{0}, rx_packets{0}, rx_bytes{0},
      rx_wire_bytes{0}, rx_dropped{0}, rx_duplicates{0}, tx_redundant_copies{0}, delivery_dropped{0};
  /// Fallback streams that ended under a running session (UDP receiving resumed each time).
  std::atomic<std::uint64_t> fallback_ends{0};

  /// Feeds one arrival to the jitter estimate. Only the session loop calls it: the estimate is its own, and
  /// readers see the published figures, so no lock is taken per datagram.
  void record_arrival(MonoTime now) noexcept;
  void set_transport_label(std::string_view label);
  [[nodiscard]] std::string transport_label() const;
  /// Counters read one by one: not an atomic cut across all of them.
  [[nodiscard]] StatsSnapshot snapshot_session_counters() const;

 private:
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
