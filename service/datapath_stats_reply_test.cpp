#include "service/datapath_stats_reply.hpp"

#include <gtest/gtest.h>

namespace tervik::service {
namespace {

// Every member gets its own value, so a member copied into the wrong place shows in the written record.
TEST(DatapathStatsReply, EveryMemberKeepsItsName) {
  intercept::DatapathStats d;
  d.pid = 1, d.uptime_ms = 2, d.ports = 3, d.gates = 4, d.flows = 5, d.overlay_flows = 6, d.sticky_direct_flows = 7;
  d.packets = 8, d.batches = 9, d.avg_batch = 10.5, d.overlay_packets = 11, d.direct_packets = 12;
  d.overlay_bytes = 13, d.direct_bytes = 14, d.fixed_egress_drops = 15, d.reinject_errors = 16;
  d.replies_injected = 17, d.reply_batches = 18, d.reply_queue_full = 19, d.reply_inject_errors = 20;
  d.handle_swaps = 21, d.network_handles = 22, d.drops_total = 23;
  d.latency = {24, 25.5, 26.5, 27.5, 28.5};
  d.stages.wake_to_routed = {29, 30.5, 31.5, 32.5, 33.5};
  json::JsonWriter w;
  write_json(w, to_ipc_record(d));
  const std::string json = w.str();
  for (const char* member :
       {"\"pid\":1,",
        "\"uptime_ms\":2,",
        "\"ports\":3,",
        "\"gates\":4,",
        "\"flows\":5,",
        "\"overlay_flows\":6,",
        "\"sticky_direct_flows\":7,",
        "\"packets\":8,",
        "\"batches\":9,",
        "\"avg_batch\":10.5,",
        "\"overlay_packets\":11,",
        "\"direct_packets\":12,",
        "\"overlay_bytes\":13,",
        "\"direct_bytes\":14,",
        "\"fixed_egress_drops\":15,",
        "\"reinject_errors\":16,",
        "\"replies_injected\":17,",
        "\"reply_batches\":18,",
        "\"reply_queue_full\":19,",
        "\"reply_inject_errors\":20,",
        "\"handle_swaps\":21,",
        "\"network_handles\":22,",
        "\"drops_total\":23,",
        "\"latency\":{\"count\":24,\"p50_us\":25.5,\"p90_us\":26.5,\"p99_us\":27.5,\"max_us\":28.5}",
        "\"wake_to_routed\":{\"count\":29,\"p50_us\":30.5,\"p90_us\":31.5,\"p99_us\":32.5,\"max_us\":33.5}"}) {
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json;
  }

  intercept::CaptureStats c;
  c.uptime_ms = 1, c.packets = 2, c.batches = 3, c.avg_batch = 4.5, c.game_packets = 5, c.foreign_packets = 6;
  c.held_packets = 7, c.hold_timeouts = 8, c.reinject_errors = 9, c.handle_swaps = 10, c.network_handles = 11;
  c.classifications = 12, c.offloaded_ports = 13, c.known_ports = 14, c.games = 15;
  c.stages.capture_to_wake = {16, 17.5, 18.5, 19.5, 20.5};
  json::JsonWriter wc;
  write_json(wc, to_ipc_record(c));
  const std::string cj = wc.str();
  for (const char* member :
       {"\"uptime_ms\":1,", "\"packets\":2,", "\"batches\":3,", "\"avg_batch\":4.5,", "\"game_packets\":5,",
        "\"foreign_packets\":6,", "\"held_packets\":7,", "\"hold_timeouts\":8,", "\"reinject_errors\":9,",
        "\"handle_swaps\":10,", "\"network_handles\":11,", "\"classifications\":12,", "\"offloaded_ports\":13,",
        "\"known_ports\":14,", "\"games\":15,",
        "\"capture_to_wake\":{\"count\":16,\"p50_us\":17.5,\"p90_us\":18.5,\"p99_us\":19.5,\"max_us\":20.5}"}) {
    EXPECT_NE(cj.find(member), std::string::npos) << member << " in " << cj;
  }
}

}  // namespace
}  // namespace tervik::service
