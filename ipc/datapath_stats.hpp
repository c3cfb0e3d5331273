#pragma once
// Datapath statistics records of the pipe: per game capture entry and for the capture as a whole, with
// latency summaries of the packet path. The datapath fills them; the service writes them into the
// datapath_stats reply.
#include <boost/describe/class.hpp>
#include <cstdint>

#include "json/decode.hpp"
#include "json/writer.hpp"

namespace tervik::ipc {

/// Figures in microseconds; an empty summary is all zero.
struct LatencySummary {
  std::uint64_t count = 0;
  double p50_us = 0.0;
  double p90_us = 0.0;
  double p99_us = 0.0;
  double max_us = 0.0;
  friend bool operator==(const LatencySummary&, const LatencySummary&) = default;
};
BOOST_DESCRIBE_STRUCT(LatencySummary, (), (count, p50_us, p90_us, p99_us, max_us))

struct DatapathStages {
  LatencySummary capture_to_wake;
  LatencySummary wake_to_batch;
  LatencySummary batch_to_routed;
  LatencySummary routed_to_sent;
  LatencySummary wake_to_routed;
  friend bool operator==(const DatapathStages&, const DatapathStages&) = default;
};
BOOST_DESCRIBE_STRUCT(DatapathStages, (),
                      (capture_to_wake, wake_to_batch, batch_to_routed, routed_to_sent, wake_to_routed))

/// One game capture entry.
struct DatapathStats {
  std::uint32_t pid = 0;
  std::uint64_t uptime_ms = 0;
  std::uint64_t ports = 0;
  std::uint64_t gates = 0;  // always 0
  std::uint64_t flows = 0;
  std::uint64_t overlay_flows = 0;
  std::uint64_t sticky_direct_flows = 0;
  std::uint64_t packets = 0;
  std::uint64_t batches = 0;
  double avg_batch = 0.0;
  std::uint64_t overlay_packets = 0;
  std::uint64_t direct_packets = 0;
  std::uint64_t overlay_bytes = 0;
  std::uint64_t direct_bytes = 0;
  std::uint64_t fixed_egress_drops = 0;
  std::uint64_t reinject_errors = 0;
  std::uint64_t replies_injected = 0;
  std::uint64_t reply_batches = 0;
  std::uint64_t reply_queue_full = 0;
  std::uint64_t reply_inject_errors = 0;
  std::uint64_t handle_swaps = 0;
  std::uint64_t network_handles = 0;
  std::uint64_t drops_total = 0;
  LatencySummary latency;
  DatapathStages stages;
  friend bool operator==(const DatapathStats&, const DatapathStats&) = default;
};
BOOST_DESCRIBE_STRUCT(DatapathStats, (),
                      (pid, uptime_ms, ports, gates, flows, overlay_flows, sticky_direct_flows, packets, batches,
                       avg_batch, overlay_packets, direct_packets, overlay_bytes, direct_bytes, fixed_egress_drops,
                       reinject_errors, replies_injected, reply_batches, reply_queue_full, reply_inject_errors,
                       handle_swaps, network_handles, drops_total, latency, stages))

/// The capture as a whole.
struct CaptureStats {
  std::uint64_t uptime_ms = 0;
  std::uint64_t packets = 0;
  std::uint64_t batches = 0;
  double avg_batch = 0.0;
  std::uint64_t game_packets = 0;
  std::uint64_t foreign_packets = 0;
  std::uint64_t held_packets = 0;
  std::uint64_t hold_timeouts = 0;
  std::uint64_t reinject_errors = 0;
  std::uint64_t handle_swaps = 0;
  std::uint64_t network_handles = 0;
  std::uint64_t classifications = 0;
  std::uint64_t offloaded_ports = 0;
  std::uint64_t known_ports = 0;
  std::uint64_t games = 0;
  LatencySummary latency;
  DatapathStages stages;
  friend bool operator==(const CaptureStats&, const CaptureStats&) = default;
};
BOOST_DESCRIBE_STRUCT(CaptureStats, (),
                      (uptime_ms, packets, batches, avg_batch, game_packets, foreign_packets, held_packets,
                       hold_timeouts, reinject_errors, handle_swaps, network_handles, classifications, offloaded_ports,
                       known_ports, games, latency, stages))

// Derived values, computed when a record is built.

/// packets / batches rounded to two decimals, half away from zero; 0.0 when there is no batch.
[[nodiscard]] double datapath_avg_batch(std::uint64_t packets, std::uint64_t batches) noexcept;
/// flows - overlay_flows, 0 when overlay_flows is larger.
[[nodiscard]] std::uint64_t datapath_sticky_direct_flows(std::uint64_t flows, std::uint64_t overlay_flows) noexcept;
/// A histogram value in nanoseconds as microseconds with one decimal, half away from zero.
[[nodiscard]] double latency_ns_to_us(std::uint64_t ns) noexcept;
/// Sets gates to 0, sticky_direct_flows, drops_total and avg_batch from the counters.
void fill_derived(DatapathStats& s) noexcept;

[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, LatencySummary& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, DatapathStages& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, DatapathStats& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, CaptureStats& out);
void write_json(json::JsonWriter& w, const LatencySummary& v);
void write_json(json::JsonWriter& w, const DatapathStages& v);
void write_json(json::JsonWriter& w, const DatapathStats& v);
void write_json(json::JsonWriter& w, const CaptureStats& v);

}  // namespace tervik::ipc
