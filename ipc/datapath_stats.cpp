#include "ipc/datapath_stats.hpp"

#include <cmath>

namespace tervik {

double datapath_avg_batch(std::uint64_t packets, std::uint64_t batches) noexcept {
  if (batches == 0) return 0.0;
  return std::round(static_cast<double>(packets) / static_cast<double>(batches) * 100.0) / 100.0;
}

std::uint64_t datapath_sticky_direct_flows(std::uint64_t flows, std::uint64_t overlay_flows) noexcept {
  return overlay_flows > flows ? 0 : flows - overlay_flows;
}

double latency_ns_to_us(std::uint64_t ns) noexcept {
  return std::round(static_cast<double>(ns) / 1000.0 * 10.0) / 10.0;
}

void fill_derived(DatapathStats& s) noexcept {
  s.gates = 0;
  s.sticky_direct_flows = datapath_sticky_direct_flows(s.flows, s.overlay_flows);
  s.drops_total = s.fixed_egress_drops + s.reinject_errors + s.reply_queue_full + s.reply_inject_errors;
  s.avg_batch = datapath_avg_batch(s.packets, s.batches);
}

JsonStatus read_json(const JsonValue& v, LatencySummary& out) {
  return RecordReader("struct LatencySummary")
      .required("count", out.count)
      .required("p50_us", out.p50_us)
      .required("p90_us", out.p90_us)
      .required("p99_us", out.p99_us)
      .required("max_us", out.max_us)
      .read(v);
}

void write_json(JsonWriter& w, const LatencySummary& v) {
  w.begin_object();
  write_member(w, "count", v.count);
  write_member(w, "p50_us", v.p50_us);
  write_member(w, "p90_us", v.p90_us);
  write_member(w, "p99_us", v.p99_us);
  write_member(w, "max_us", v.max_us);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, DatapathStages& out) {
  return RecordReader("struct DatapathStages")
      .required("capture_to_wake", out.capture_to_wake)
      .required("wake_to_batch", out.wake_to_batch)
      .required("batch_to_routed", out.batch_to_routed)
      .required("routed_to_sent", out.routed_to_sent)
      .defaulted("wake_to_routed", out.wake_to_routed)
      .read(v);
}

void write_json(JsonWriter& w, const DatapathStages& v) {
  w.begin_object();
  write_member(w, "capture_to_wake", v.capture_to_wake);
  write_member(w, "wake_to_batch", v.wake_to_batch);
  write_member(w, "batch_to_routed", v.batch_to_routed);
  write_member(w, "routed_to_sent", v.routed_to_sent);
  write_member(w, "wake_to_routed", v.wake_to_routed);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, DatapathStats& out) {
  return RecordReader("struct DatapathStats")
      .required("pid", out.pid)
      .required("uptime_ms", out.uptime_ms)
      .required("ports", out.ports)
      .defaulted("gates", out.gates)
      .required("flows", out.flows)
      .required("overlay_flows", out.overlay_flows)
      .defaulted("sticky_direct_flows", out.sticky_direct_flows)
      .required("packets", out.packets)
      .required("batches", out.batches)
      .required("avg_batch", out.avg_batch)
      .required("overlay_packets", out.overlay_packets)
      .required("direct_packets", out.direct_packets)
      .defaulted("overlay_bytes", out.overlay_bytes)
      .defaulted("direct_bytes", out.direct_bytes)
      .required("fixed_egress_drops", out.fixed_egress_drops)
      .required("reinject_errors", out.reinject_errors)
      .required("replies_injected", out.replies_injected)
      .required("reply_batches", out.reply_batches)
      .required("reply_queue_full", out.reply_queue_full)
      .required("reply_inject_errors", out.reply_inject_errors)
      .required("handle_swaps", out.handle_swaps)
      .required("network_handles", out.network_handles)
      .required("drops_total", out.drops_total)
      .required("latency", out.latency)
      .defaulted("stages", out.stages)
      .read(v);
}

void write_json(JsonWriter& w, const DatapathStats& v) {
  w.begin_object();
  write_member(w, "pid", v.pid);
  write_member(w, "uptime_ms", v.uptime_ms);
  write_member(w, "ports", v.ports);
  write_member(w, "gates", v.gates);
  write_member(w, "flows", v.flows);
  write_member(w, "overlay_flows", v.overlay_flows);
  write_member(w, "sticky_direct_flows", v.sticky_direct_flows);
  write_member(w, "packets", v.packets);
  write_member(w, "batches", v.batches);
  write_member(w, "avg_batch", v.avg_batch);
  write_member(w, "overlay_packets", v.overlay_packets);
  write_member(w, "direct_packets", v.direct_packets);
  write_member(w, "overlay_bytes", v.overlay_bytes);
  write_member(w, "direct_bytes", v.direct_bytes);
  write_member(w, "fixed_egress_drops", v.fixed_egress_drops);
  write_member(w, "reinject_errors", v.reinject_errors);
  write_member(w, "replies_injected", v.replies_injected);
  write_member(w, "reply_batches", v.reply_batches);
  write_member(w, "reply_queue_full", v.reply_queue_full);
  write_member(w, "reply_inject_errors", v.reply_inject_errors);
  write_member(w, "handle_swaps", v.handle_swaps);
  write_member(w, "network_handles", v.network_handles);
  write_member(w, "drops_total", v.drops_total);
  write_member(w, "latency", v.latency);
  write_member(w, "stages", v.stages);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, CaptureStats& out) {
  return RecordReader("struct CaptureStats")
      .required("uptime_ms", out.uptime_ms)
      .required("packets", out.packets)
      .required("batches", out.batches)
      .required("avg_batch", out.avg_batch)
      .required("game_packets", out.game_packets)
      .required("foreign_packets", out.foreign_packets)
      .required("held_packets", out.held_packets)
      .required("hold_timeouts", out.hold_timeouts)
      .required("reinject_errors", out.reinject_errors)
      .required("handle_swaps", out.handle_swaps)
      .required("network_handles", out.network_handles)
      .required("classifications", out.classifications)
      .required("offloaded_ports", out.offloaded_ports)
      .required("known_ports", out.known_ports)
      .required("games", out.games)
      .required("latency", out.latency)
      .required("stages", out.stages)
      .read(v);
}

void write_json(JsonWriter& w, const CaptureStats& v) {
  w.begin_object();
  write_member(w, "uptime_ms", v.uptime_ms);
  write_member(w, "packets", v.packets);
  write_member(w, "batches", v.batches);
  write_member(w, "avg_batch", v.avg_batch);
  write_member(w, "game_packets", v.game_packets);
  write_member(w, "foreign_packets", v.foreign_packets);
  write_member(w, "held_packets", v.held_packets);
  write_member(w, "hold_timeouts", v.hold_timeouts);
  write_member(w, "reinject_errors", v.reinject_errors);
  write_member(w, "handle_swaps", v.handle_swaps);
  write_member(w, "network_handles", v.network_handles);
  write_member(w, "classifications", v.classifications);
  write_member(w, "offloaded_ports", v.offloaded_ports);
  write_member(w, "known_ports", v.known_ports);
  write_member(w, "games", v.games);
  write_member(w, "latency", v.latency);
  write_member(w, "stages", v.stages);
  w.end_object();
}

}  // namespace tervik
