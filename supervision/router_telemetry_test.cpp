#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervision/router_test_support.hpp"

namespace tervik::supervision::test {
namespace {

using namespace std::chrono_literals;

// Flows whose first datagrams waited `waits` before the primary arrived.
void bind_after_waits(RouterFixture& f, std::vector<std::unique_ptr<RouterFlowSink>>& sinks,
                      std::vector<FlowPort>& ports, std::vector<std::chrono::microseconds> waits, MemLink& link) {
  std::ranges::sort(waits, std::greater<>());
  const MonoTime start = f.clock.mono_now();
  for (std::size_t i = 0; i < waits.size(); ++i)
    ports.emplace_back(intercept::Ipv4Bytes{203, 0, 113, static_cast<std::uint8_t>(i)});
  for (std::size_t i = 0; i < waits.size(); ++i) {
    f.clock.set(start + (waits[0] - waits[i]));
    sinks.push_back(f.open(ports[i]));
    ASSERT_TRUE(sinks.back()->route_flow_packet(payload(1)));
  }
  if (!waits.empty()) f.clock.set(start + waits[0]);
  f.router->install_primary_slot(1, 100, {}, link.link);
}

TEST(RouterTelemetry, FirstWaitPercentilesByNearestRank) {
  struct Row {
    std::vector<std::chrono::microseconds> waits;
    std::uint32_t p50, p95, max;
  };
  const Row rows[] = {
      {{10us, 20us, 30us, 40us}, 20, 40, 40},
      {{7us}, 7, 7, 7},
      {{}, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.waits.size());
    RouterFixture f;
    auto a = mem_link(f.clock);
    std::vector<std::unique_ptr<RouterFlowSink>> sinks;
    std::vector<FlowPort> ports;
    ports.reserve(8);
    bind_after_waits(f, sinks, ports, r.waits, a);
    const auto s = f.counters();
    EXPECT_EQ(s.first_wait_samples, r.waits.size());
    EXPECT_EQ(s.first_wait_p50_us, r.p50);
    EXPECT_EQ(s.first_wait_p95_us, r.p95);
    EXPECT_EQ(s.first_wait_max_us, r.max);
  }
}

TEST(RouterTelemetry, ProductTelemetryReportsChangesSinceTheLastCall) {
  RouterFixture f;
  FlowPort held;
  auto sink = f.open(held);
  ASSERT_TRUE(sink->route_flow_packet(payload(1, 100)));
  (void)f.router->sweep_holds(f.clock.mono_now() + 31ms);
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort routed({203, 0, 113, 20});
  auto s2 = f.open(routed);
  ASSERT_TRUE(s2->route_flow_packet(payload(2, 60)));

  const auto t1 = f.router->take_product_telemetry();
  EXPECT_EQ(t1.overlay_bytes, 60u);
  EXPECT_EQ(t1.direct_bytes, 100u);
  EXPECT_EQ(t1.failsafe_reasons, (std::map<std::string, std::uint64_t>{{"first_packet_budget", 1}}));
  const auto t2 = f.router->take_product_telemetry();
  EXPECT_EQ(t2.overlay_bytes, 0u);
  EXPECT_EQ(t2.direct_bytes, 0u);
  EXPECT_TRUE(t2.failsafe_reasons.empty());
  EXPECT_EQ(t2.ingress_switches + t2.failovers + t2.dual_route_saves, 0u);
}

TEST(RouterTelemetry, MultipathSnapshotFoldsThePendingPathCounters) {
  RouterFixture f(domain::DualRouteMode::Always);
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(1, 50)));
  f.router->on_path_message(2, quic::FlowData{sink->flow_id(), 0, ByteSpan()}, f.clock.mono_now());
  f.router->on_path_message(1, quic::FlowData{sink->flow_id(), 0, ByteSpan()}, f.clock.mono_now());
  const auto m = f.router->snapshot_multipath();
  ASSERT_EQ(m.paths.size(), 2u);
  EXPECT_EQ(m.paths[0].tx_frames, 1u);
  EXPECT_EQ(m.paths[0].tx_bytes, 50u);
  EXPECT_EQ(m.paths[1].tx_frames, 1u);
  EXPECT_EQ(m.paths[1].rx_first, 1u);
  EXPECT_EQ(m.paths[0].rx_duplicates, 1u);
  EXPECT_EQ(m.paths[0].rx_frames, 1u);
  const auto t = f.router->take_product_telemetry();
  EXPECT_EQ(t.dual_route_saves, 1u) << "the secondary's first arrival saved a reply";
}

TEST(RouterTelemetry, DestinationStatsByPrefixClassAndEgress) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  std::vector<FlowPort> ports;
  for (std::uint8_t i = 0; i < 40; ++i) ports.emplace_back(intercept::Ipv4Bytes{203, 0, i, 9});
  ports.emplace_back(intercept::Ipv4Bytes{203, 0, 0, 10});  // same /24 as the first
  ports.emplace_back(intercept::Ipv4Bytes{10, 1, 2, 3});    // private: skipped
  std::vector<std::unique_ptr<RouterFlowSink>> sinks;
  for (std::size_t k = 0; k < ports.size(); ++k) {
    sinks.push_back(f.open(ports[k]));
    const std::size_t n = k < 40 ? k + 1 : 5;
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(sinks.back()->route_flow_packet(payload(1, 10)));
  }
  const auto stats = f.router->take_destination_stats(2s, {{100, 321}});
  ASSERT_EQ(stats.size(), 32u);
  EXPECT_EQ(stats[0].prefix24, (std::array<std::uint8_t, 3>{203, 0, 39}));
  EXPECT_EQ(stats[0].bytes, 400u);
  EXPECT_EQ(stats[0].pps, 20);
  EXPECT_EQ(stats[0].egress_id, 100u);
  EXPECT_EQ(stats[0].rpp_p50_us, std::optional<std::uint32_t>(321));
  for (std::size_t i = 1; i < stats.size(); ++i) EXPECT_GE(stats[i - 1].bytes, stats[i].bytes);
  EXPECT_EQ(f.router->take_destination_stats(2s, {}).size(), 0u) << "counts were reset, the private one too";

  // Two flows of one /24 merge; a low rate still reports one packet per second.
  ASSERT_TRUE(sinks[0]->route_flow_packet(payload(1, 10)));
  ASSERT_TRUE(sinks[40]->route_flow_packet(payload(1, 10)));
  const auto merged = f.router->take_destination_stats(60s, {});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].bytes, 20u);
  EXPECT_EQ(merged[0].pps, 1);
  EXPECT_FALSE(merged[0].rpp_p50_us.has_value());
}

TEST(RouterTelemetry, DestinationRateRoundsHalfAwayAndHoldsToItsRange) {
  struct Case {
    std::uint64_t packets;
    double interval;
    std::uint16_t pps;
  };
  const Case cases[] = {{1, 10.0, 1}, {10'000'000, 1.0, 65535}, {15, 10.0, 2}, {25, 10.0, 3}, {0, 1.0, 1},
                        {5, 0.25, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} over {}", c.packets, c.interval));
    EXPECT_EQ(destination_pps(c.packets, c.interval), c.pps);
  }
}

TEST(RouterTelemetry, CounterNamesInReportOrder) {
  RouterCountersSnapshot s;
  std::vector<std::string> names;
  s.for_each([&](std::string_view n, std::uint64_t) { names.emplace_back(n); });
  const std::vector<std::string> expected = {"flows",
                                             "flows_opened",
                                             "overlay_datagrams",
                                             "overlay_bytes",
                                             "duplicated_datagrams",
                                             "replies",
                                             "duplicate_replies_dropped",
                                             "ingress_failovers",
                                             "egress_failovers",
                                             "held_datagrams",
                                             "flushed_datagrams",
                                             "failsafe_budget",
                                             "failsafe_rejected",
                                             "failsafe_policy_bypass",
                                             "reinjected_datagrams",
                                             "reinjected_bytes",
                                             "rejects",
                                             "evictions",
                                             "send_failures",
                                             "send_too_large",
                                             "send_congested",
                                             "send_expired",
                                             "send_errors",
                                             "liveness_failures",
                                             "liveness_all_silent",
                                             "suspect_duplications",
                                             "rehomed_flows",
                                             "drain_notices",
                                             "drain_migrations",
                                             "sdr_promotions",
                                             "class_idle_evictions",
                                             "dest_exit_decisions",
                                             "egress_ref_flows",
                                             "sdr_ping_evictions",
                                             "first_wait_samples",
                                             "first_wait_p50_us",
                                             "first_wait_p95_us",
                                             "first_wait_max_us"};
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace tervik::supervision::test
