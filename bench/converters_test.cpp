// Pipe records as report values: the pipe's keys and omissions, nulls for doubles that are not finite, and the
// byte order of the written keys.
#include <gtest/gtest.h>

#include <cmath>

#include "bench/converters.hpp"
#include "bench/report.hpp"

namespace tervik::bench {
namespace {

std::vector<std::string> keys(const json::JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.key);
  return out;
}

TEST(ReportConverters, DatapathStatsKeepEveryKeyAndNullForNan) {
  ipc::DatapathStats s;
  s.pid = 42;
  s.packets = 7;
  s.avg_batch = std::nan("");
  const auto v = datapath_stats_to_json(s);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(keys(*v), (std::vector<std::string>{"pid",
                                                "uptime_ms",
                                                "ports",
                                                "gates",
                                                "flows",
                                                "overlay_flows",
                                                "sticky_direct_flows",
                                                "packets",
                                                "batches",
                                                "avg_batch",
                                                "overlay_packets",
                                                "direct_packets",
                                                "overlay_bytes",
                                                "direct_bytes",
                                                "fixed_egress_drops",
                                                "reinject_errors",
                                                "replies_injected",
                                                "reply_batches",
                                                "reply_queue_full",
                                                "reply_inject_errors",
                                                "handle_swaps",
                                                "network_handles",
                                                "drops_total",
                                                "latency",
                                                "stages"}));
  EXPECT_TRUE(v->find("avg_batch")->is_null());
  EXPECT_EQ(v->find("packets")->as_unsigned(), 7u);
  EXPECT_EQ(keys(*v->find("stages")), (std::vector<std::string>{"capture_to_wake", "wake_to_batch", "batch_to_routed",
                                                                "routed_to_sent", "wake_to_routed"}));
  const std::string written = write_report(*v);
  EXPECT_LT(written.find("\"avg_batch\""), written.find("\"batches\""));
  EXPECT_LT(written.find("\"drops_total\""), written.find("\"flows\""));
  EXPECT_NE(written.find("\"p50_us\": 0.0"), std::string::npos) << "doubles keep their fraction";

  const auto c = capture_stats_to_json(ipc::CaptureStats{});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->members().size(), 17u);
}

TEST(ReportConverters, OmittedMembersStayOmitted) {
  EXPECT_TRUE(route_diagnostics_to_json(std::nullopt)->is_null());
  ipc::RouteProfileDiagnostics d;
  d.direct_p50_ms = 12.5;
  const auto bare = route_diagnostics_to_json(d);
  EXPECT_EQ(keys(*bare), (std::vector<std::string>{"direct_p50_ms"}));

  ipc::RelayRouteDiagnostic relay;
  relay.relay_id = 9;
  relay.endpoint = "192.0.2.1:443";
  relay.pop = ipc::PopDisplay{"p", "c", "BR", "x", true, false, {}};
  d.relays.push_back(relay);
  const auto with_relay = route_diagnostics_to_json(d);
  const json::JsonValue& r = with_relay->find("relays")->items().front();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"relay_id", "endpoint", "pop", "finalist"}));
  EXPECT_EQ(r.find("pop")->find("ix_peering"), nullptr);

  ipc::EffectiveRoute idle;
  idle.since_ms = 5;
  idle.reason = "no_game";
  EXPECT_EQ(keys(*effective_route_to_json(idle)), (std::vector<std::string>{"mode", "since_ms", "reason"}));
  EXPECT_EQ(effective_route_to_json(idle)->find("mode")->as_string(), "idle");
}

}  // namespace
}  // namespace tervik::bench
