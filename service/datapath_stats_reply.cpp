#include "service/datapath_stats_reply.hpp"

namespace tervik::service {
namespace {

::tervik::LatencySummary convert(const intercept::LatencySummary& l) {
  return {l.count, l.p50_us, l.p90_us, l.p99_us, l.max_us};
}

::tervik::DatapathStages convert(const intercept::DatapathStages& s) {
  return {convert(s.capture_to_wake), convert(s.wake_to_batch), convert(s.batch_to_routed), convert(s.routed_to_sent),
          convert(s.wake_to_routed)};
}

}  // namespace

::tervik::DatapathStats to_ipc_record(const intercept::DatapathStats& s) {
  ::tervik::DatapathStats r;
  r.pid = s.pid;
  r.uptime_ms = s.uptime_ms;
  r.ports = s.ports;
  r.gates = s.gates;
  r.flows = s.flows;
  r.overlay_flows = s.overlay_flows;
  r.sticky_direct_flows = s.sticky_direct_flows;
  r.packets = s.packets;
  r.batches = s.batches;
  r.avg_batch = s.avg_batch;
  r.overlay_packets = s.overlay_packets;
  r.direct_packets = s.direct_packets;
  r.overlay_bytes = s.overlay_bytes;
  r.direct_bytes = s.direct_bytes;
  r.fixed_egress_drops = s.fixed_egress_drops;
  r.reinject_errors = s.reinject_errors;
  r.replies_injected = s.replies_injected;
  r.reply_batches = s.reply_batches;
  r.reply_queue_full = s.reply_queue_full;
  r.reply_inject_errors = s.reply_inject_errors;
  r.handle_swaps = s.handle_swaps;
  r.network_handles = s.network_handles;
  r.drops_total = s.drops_total;
  r.latency = convert(s.latency);
  r.stages = convert(s.stages);
  return r;
}

::tervik::CaptureStats to_ipc_record(const intercept::CaptureStats& s) {
  ::tervik::CaptureStats r;
  r.uptime_ms = s.uptime_ms;
  r.packets = s.packets;
  r.batches = s.batches;
  r.avg_batch = s.avg_batch;
  r.game_packets = s.game_packets;
  r.foreign_packets = s.foreign_packets;
  r.held_packets = s.held_packets;
  r.hold_timeouts = s.hold_timeouts;
  r.reinject_errors = s.reinject_errors;
  r.handle_swaps = s.handle_swaps;
  r.network_handles = s.network_handles;
  r.classifications = s.classifications;
  r.offloaded_ports = s.offloaded_ports;
  r.known_ports = s.known_ports;
  r.games = s.games;
  r.latency = convert(s.latency);
  r.stages = convert(s.stages);
  return r;
}

IpcResponse::DatapathStats collect_datapath_stats_reply() {
  const MonoTime now = MonoClock::now();
  IpcResponse::DatapathStats reply;
  for (const auto& s : intercept::collect_datapath_stats(now)) reply.sessions.push_back(to_ipc_record(s));
  if (auto capture = intercept::collect_capture_stats(now)) reply.capture = to_ipc_record(*capture);
  return reply;
}

}  // namespace tervik::service
