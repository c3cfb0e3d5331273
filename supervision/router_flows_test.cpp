#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervision/game_definition.hpp"
#include "supervision/router_test_support.hpp"

namespace tervik::supervision::test {
namespace {

using namespace std::chrono_literals;
using Tag = intercept::InjectCommand::Tag;

TEST(RouterFlows, FirstDatagramsAreHeldUntilABudgetRunsOut) {
  struct Row {
    std::size_t datagrams;  // sent, the last one triggers the release when `released`
    std::size_t size;
    std::chrono::milliseconds gap_before_last;
    bool released;
    const char* why;
  };
  const Row rows[] = {
      {16, 100, 1ms, false, "16 held"},
      {17, 100, 1ms, true, "the 17th releases all 17"},
      {11, 1400, 1ms, false, "eleven of 1400 bytes: 15,400 held"},
      {12, 1400, 1ms, true, "the twelfth would bring 16,800: all twelve released"},
      {2, 100, 30ms, false, "30 ms after the first still holds"},
      {2, 100, 31ms, true, "31 ms after the first releases"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RouterFixture f;
    FlowPort port;
    auto sink = f.open(port);
    for (std::size_t i = 0; i < r.datagrams; ++i) {
      if (i + 1 == r.datagrams && i > 0) f.clock.advance(r.gap_before_last);
      EXPECT_TRUE(sink->route_flow_packet(payload(static_cast<std::uint8_t>(i), r.size)));
    }
    const auto c = f.counters();
    const auto injected = port.drain();
    EXPECT_EQ(sink->flow_is_direct(), r.released);
    EXPECT_EQ(c.failsafe_budget, r.released ? 1u : 0u);
    EXPECT_EQ(c.held_datagrams, r.released ? r.datagrams - 1 : r.datagrams);
    ASSERT_EQ(injected.size(), r.released ? r.datagrams : 0u);
    for (std::size_t i = 0; i < injected.size(); ++i) {
      EXPECT_EQ(injected[i].tag, Tag::Direct);
      EXPECT_EQ(injected[i].bytes, payload(static_cast<std::uint8_t>(i), r.size)) << "arrival order";
    }
    EXPECT_EQ(c.reinjected_datagrams, injected.size());
    EXPECT_EQ(c.reinjected_bytes, injected.size() * r.size);
    if (r.released) {
      EXPECT_FALSE(sink->route_flow_packet(payload(99))) << "a direct flow is handed back";
    }
  }
}

TEST(RouterFlows, InstallingThePrimaryFlushesHeldFlowsInOrder) {
  RouterFixture f;
  std::vector<FlowPort> ports{FlowPort({203, 0, 113, 1}), FlowPort({203, 0, 113, 2}), FlowPort({203, 0, 113, 3})};
  std::vector<std::unique_ptr<RouterFlowSink>> sinks;
  for (auto& p : ports) sinks.push_back(f.open(p));
  for (std::uint8_t k = 0; k < 3; ++k)
    for (auto& s : sinks) ASSERT_TRUE(s->route_flow_packet(payload(static_cast<std::uint8_t>(10 * s->flow_id() + k))));
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  EXPECT_EQ(f.counters().flushed_datagrams, 9u);
  EXPECT_EQ(f.counters().flows_opened, 3u);
  for (auto& s : sinks) {
    EXPECT_EQ(f.router->flow_state(s->flow_id()), FlowRouteState::BoundRetaining);
    std::vector<std::uint8_t> tags;
    for (const auto& m : a.sent())
      if (const auto* o = std::get_if<quic::FlowOpen>(&m); o && o->flow_id == s->flow_id())
        tags.push_back(o->payload[0]);
    const auto base = static_cast<std::uint8_t>(10 * s->flow_id());
    EXPECT_EQ(tags, (std::vector<std::uint8_t>{base, static_cast<std::uint8_t>(base + 1),
                                               static_cast<std::uint8_t>(base + 2)}));
  }
}

TEST(RouterFlows, AHeldDatagramFlushedTooLateIsStaleNotSentLate) {
  RouterFixture f;
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(1)));
  f.clock.advance(200ms);  // no later datagram, no hold sweep: the hold is still there
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  EXPECT_TRUE(a.conn->sent.empty());
  EXPECT_EQ(f.counters().send_expired, 1u);
  EXPECT_EQ(f.counters().send_failures, 1u);
}

TEST(RouterFlows, HoldSweepReleasesASingleHeldDatagramAtItsDeadline) {
  RouterFixture f;
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(7)));
  const MonoTime start = f.clock.mono_now();
  EXPECT_EQ(f.router->sweep_holds(start + 29ms), std::optional<MonoTime>(start + 30ms));
  EXPECT_TRUE(port.drain().empty());
  EXPECT_EQ(f.router->sweep_holds(start + 30ms), std::nullopt);
  const auto injected = port.drain();
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].bytes, payload(7));
  EXPECT_TRUE(sink->flow_is_direct());
  EXPECT_EQ(f.counters().failsafe_budget, 1u);
}

TEST(RouterFlows, DestinationPolicyDecidesAtOpening) {
  struct Row {
    std::uint16_t port;
    bool direct;
  };
  const Row rows[] = {{3478, true}, {3479, true}, {3480, false}, {27015, false}, {27100, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.port);
    RouterFixture f;
    f.router->set_destination_policy(builtin_cs2_game().destination_policy);
    FlowPort port({203, 0, 113, 9}, r.port);
    auto sink = f.open(port);
    EXPECT_EQ(sink->route_flow_packet(payload(1)), !r.direct);
    EXPECT_EQ(sink->flow_is_direct(), r.direct);
    EXPECT_EQ(f.counters().failsafe_policy_bypass, 0u) << "bypass at opening is not a release";
  }
}

TEST(RouterFlows, FlowsWithoutPathAreRefusedUntilRehomed) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(1)));
  f.router->close_router_state();
  EXPECT_FALSE(sink->route_flow_packet(payload(2)));
  EXPECT_FALSE(sink->flow_is_direct());
  auto b = mem_link(f.clock);
  f.router->install_primary_slot(2, 100, {}, b.link);
  EXPECT_TRUE(sink->route_flow_packet(payload(3)));
  EXPECT_EQ(f.counters().rehomed_flows, 1u);
  ASSERT_EQ(count_of<quic::FlowOpen>(b.sent()), 1u) << "announced afresh on the new path";
}

TEST(RouterFlows, PingFlowPromotedInItsSecondBusySecond) {
  RouterFixture f;
  auto index = std::make_shared<routing::DestinationClassIndex>();
  index->tries[0].insert(routing::ipv4(203, 0, 113, 0), 24, routing::PrefixValue{std::nullopt, "sdr-1", 1.0f, true});
  f.router->set_class_index(index);
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort port;
  auto sink = f.open(port);
  auto cls = [&] { return f.router->inspect_flow(sink->flow_id(), [](const FlowEntry* e) { return e->dest_class; }); };
  ASSERT_EQ(cls(), domain::DestinationClass::sdr_ping);
  std::size_t sent = 0;
  auto second_of = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(sink->route_flow_packet(payload(1)));
      ++sent;
      f.clock.advance(40ms);
    }
  };
  second_of(25);
  EXPECT_EQ(cls(), domain::DestinationClass::sdr_ping);
  second_of(20);
  EXPECT_EQ(cls(), domain::DestinationClass::sdr_ping) << "20 datagrams of the second busy second";
  second_of(1);
  EXPECT_EQ(cls(), domain::DestinationClass::sdr_session) << "the 21st promotes";
  EXPECT_EQ(f.counters().sdr_promotions, 1u);

  // A pause of 2 s or more resets the streak.
  FlowPort other({203, 0, 113, 10});
  auto s2 = f.open(other);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(s2->route_flow_packet(payload(1)));
    f.clock.advance(40ms);
  }
  f.clock.advance(2s);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(s2->route_flow_packet(payload(1)));
    f.clock.advance(40ms);
  }
  EXPECT_EQ(f.counters().sdr_promotions, 1u);
}

TEST(RouterFlows, DroppingASinkTellsThePathsOfABoundFlowOnly) {
  RouterFixture f(domain::DualRouteMode::Always);
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  FlowPort bound_port, direct_port({203, 0, 113, 9}, 3478);
  f.router->set_destination_policy(builtin_cs2_game().destination_policy);
  auto bound = f.open(bound_port);
  ASSERT_TRUE(bound->route_flow_packet(payload(1)));
  auto direct = f.open(direct_port);
  const std::uint32_t id = bound->flow_id();
  bound.reset();
  direct.reset();
  for (const MemLink* l : {&a, &b}) {
    const auto closes = count_of<quic::FlowClose>(l->sent());
    ASSERT_EQ(closes, 1u);
    for (const auto& m : l->sent())
      if (const auto* c = std::get_if<quic::FlowClose>(&m)) {
        EXPECT_EQ(*c, (quic::FlowClose{id, 1}));
      }
  }
  SinkRouteCache cache;
  EXPECT_FALSE(f.router->route_flow_packet(cache, id, payload(2))) << "the entry is gone";
  EXPECT_FALSE(f.router->flow_is_direct(id));
}

TEST(RouterFlows, RouteChangesSendTheNextDatagramThroughTheDecisionOnce) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(1)));
  // The relay answers: the flow is Bound and later datagrams take the cached route.
  f.router->on_path_message(1, quic::FlowData{sink->flow_id(), 0, ByteSpan()}, f.clock.mono_now());
  ASSERT_EQ(f.router->flow_state(sink->flow_id()), FlowRouteState::Bound);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink->route_flow_packet(payload(2)));
  EXPECT_EQ(count_of<quic::FlowData>(a.sent()), 3u) << "after the flow-open, flow data on the known path";
  // The primary is replaced by one through the same egress: the flow keeps its binding and moves over.
  f.router->install_primary_slot(2, 100, {}, b.link);
  ASSERT_TRUE(sink->route_flow_packet(payload(3)));
  EXPECT_EQ(count_of<quic::FlowOpen>(b.sent()), 1u) << "a new path is announced";
  EXPECT_EQ(count_of<quic::FlowData>(a.sent()), 3u);
}

}  // namespace
}  // namespace tervik::supervision::test
