#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervision/router_test_support.hpp"

namespace tervik::supervision::test {
namespace {

using namespace std::chrono_literals;
using Tag = intercept::InjectCommand::Tag;

// The kind of each message a link carried for one flow: 'O' flow-open, 'T' tagged flow-open, 'D' flow data.
std::string shapes(const MemLink& l, std::uint32_t flow) {
  std::string out;
  for (const auto& m : l.sent()) {
    if (const auto* o = std::get_if<quic::FlowOpen>(&m); o && o->flow_id == flow) out += 'O';
    if (const auto* t = std::get_if<quic::FlowOpenTagged>(&m); t && t->flow_id == flow) out += 'T';
    if (const auto* d = std::get_if<quic::FlowData>(&m); d && d->flow_id == flow) out += 'D';
  }
  return out;
}

void reply(RouterFixture& f, std::uint32_t path, std::uint32_t flow, std::uint32_t seq, const Bytes& body = {}) {
  f.router->on_path_message(path, quic::FlowData{flow, seq, body}, f.clock.mono_now());
}

TEST(FlowTransmit, NewFlowAnnouncesItselfThreeTimesAndRetainsCopiesUntilTheRelayAnswers) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort port;
  auto sink = f.open(port);
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(sink->route_flow_packet(payload(static_cast<std::uint8_t>(i))));
  EXPECT_EQ(shapes(a, sink->flow_id()), "OOO" + std::string(14, 'D'));
  f.router->inspect_flow(sink->flow_id(), [](const FlowEntry* e) {
    EXPECT_EQ(e->state, FlowRouteState::BoundRetaining);
    EXPECT_EQ(e->held.size(), 16u) << "the 17th is sent but not retained";
    EXPECT_EQ(e->path_list, std::vector<std::uint32_t>{1});
    EXPECT_EQ(e->bound_egress, std::optional<std::uint32_t>(100));
  });
  const auto c = f.counters();
  EXPECT_EQ(c.flows_opened, 1u);
  EXPECT_EQ(c.overlay_datagrams, 17u);
  EXPECT_EQ(c.overlay_bytes, 17u * 40);
  for (const auto& m : a.sent())
    if (const auto* o = std::get_if<quic::FlowOpen>(&m)) {
      EXPECT_EQ(o->destination, (quic::Ipv4Octets{203, 0, 113, 9}));
      EXPECT_EQ(o->port, 27015);
    }
  reply(f, 1, sink->flow_id(), 0, payload(0xAB, 8));
  f.router->inspect_flow(sink->flow_id(), [](const FlowEntry* e) {
    EXPECT_EQ(e->state, FlowRouteState::Bound);
    EXPECT_TRUE(e->held.empty());
  });
  const auto back = port.drain();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].tag, Tag::Reply);
  EXPECT_EQ(back[0].bytes, payload(0xAB, 8));
  EXPECT_EQ(f.counters().replies, 1u);
}

TEST(FlowTransmit, TransitEgressAnnouncesWithItsKind) {
  RouterFixture f;
  auto st = std::make_shared<routing::ActiveRoutingState>();
  auto index = std::make_shared<routing::DestinationClassIndex>();
  index->tries[0].insert(routing::ipv4(203, 0, 113, 0), 24, routing::PrefixValue{std::nullopt, "dc-1", 1.0f, false});
  st->classifier = index;
  st->table.dc_egress["dc-1"] = {routing::DcEgressScore{100, 90, 90, 0, 0, 1},
                                 routing::DcEgressScore{500, 5, 5, 0, 0, 1}};
  f.router->replace_router_handles(st);
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {{5, 500}}, a.link);
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(1)));
  EXPECT_EQ(shapes(a, sink->flow_id()), "T");
  for (const auto& m : a.sent())
    if (const auto* t = std::get_if<quic::FlowOpenTagged>(&m)) {
      EXPECT_EQ(t->path_tag, 5);
    }
  EXPECT_EQ(f.counters().egress_ref_flows, 1u);
  EXPECT_EQ(f.router->inspect_flow(sink->flow_id(), [](const FlowEntry* e) { return e->bound_egress; }),
            std::optional<std::uint32_t>(500));
}

TEST(FlowTransmit, DuplicateSharesTheFrameWhileTheClocksAgreeWithinFiveMilliseconds) {
  for (const std::uint64_t skew : {5u, 6u}) {
    SCOPED_TRACE(skew);
    RouterFixture f(domain::DualRouteMode::Always);
    auto a = mem_link(f.clock);
    auto b = mem_link(f.clock, kRoleSecondary, 64, 1'000'000 + skew);
    f.router->install_primary_slot(1, 100, {}, a.link);
    f.router->install_secondary_slot(2, 100, {}, b.link);
    FlowPort port;
    auto sink = f.open(port);
    ASSERT_TRUE(sink->route_flow_packet(payload(1)));
    EXPECT_EQ(shapes(a, sink->flow_id()), "O");
    EXPECT_EQ(shapes(b, sink->flow_id()), "O");
    reply(f, 1, sink->flow_id(), 0);
    ASSERT_TRUE(sink->route_flow_packet(payload(2)));
    EXPECT_EQ(shapes(b, sink->flow_id()), "OD");
    EXPECT_EQ(a.stamps().back(), 1'000'000u);
    EXPECT_EQ(b.stamps().back(), skew > 5 ? 1'000'000u + skew : 1'000'000u);
    EXPECT_EQ(f.counters().duplicated_datagrams, 2u);
  }
}

TEST(FlowTransmit, SendFailuresAreCountedByKind) {
  RouterFixture f(domain::DualRouteMode::Always);
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(1)));
  reply(f, 1, sink->flow_id(), 0);
  struct Row {
    std::size_t primary_space;
    std::size_t secondary_space;
    std::size_t size;
    bool sent;
    const char* counter;
    const char* why;
  };
  const Row rows[] = {
      {0, 32'768, 40, true, "send_congested", "primary buffer full, duplicate sent"},
      {0, 0, 40, false, "send_congested", "both full: a send failure"},
      {32'768, 32'768, 1401, false, "send_too_large", "over 1400 bytes cannot be framed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    a.conn->buffer_space = r.primary_space;
    b.conn->buffer_space = r.secondary_space;
    const auto before = f.counters();
    EXPECT_EQ(sink->route_flow_packet(payload(2, r.size)), r.sent);
    const auto after = f.counters();
    std::uint64_t delta = 0;
    after.for_each([&](std::string_view name, std::uint64_t v) {
      if (name != r.counter) return;
      before.for_each([&](std::string_view n2, std::uint64_t v2) {
        if (n2 == name) delta = v - v2;
      });
    });
    EXPECT_EQ(delta, 1u);
    EXPECT_EQ(after.send_failures - before.send_failures, r.sent ? 0u : 1u);
    EXPECT_EQ(f.router->flow_state(sink->flow_id()), FlowRouteState::Bound) << "a failed send keeps the binding";
  }
}

TEST(FlowTransmit, RelayBudgetEvictsTheLeastActivePingFlow) {
  RouterFixture f;
  auto index = std::make_shared<routing::DestinationClassIndex>();
  index->tries[0].insert(routing::ipv4(203, 0, 113, 0), 24, routing::PrefixValue{std::nullopt, "sdr", 1.0f, true});
  f.router->set_class_index(index);
  auto a = mem_link(f.clock, kRolePrimary, 10);
  f.router->install_primary_slot(1, 100, {}, a.link);
  std::vector<FlowPort> ports;
  for (std::uint8_t i = 0; i < 6; ++i)
    ports.emplace_back(intercept::Ipv4Bytes{203, 0, 113, static_cast<std::uint8_t>(i)});
  std::vector<std::unique_ptr<RouterFlowSink>> sinks;
  // Flow k sends 3 + k datagrams before the next opens, except flow 2 which is the quietest.
  for (std::size_t k = 0; k < 6; ++k) {
    sinks.push_back(f.open(ports[k]));
    const int n = k == 2 ? 1 : 3;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sinks[k]->route_flow_packet(payload(1)));
  }
  const auto c = f.counters();
  EXPECT_EQ(c.evictions, 1u);
  EXPECT_EQ(c.sdr_ping_evictions, 1u);
  EXPECT_EQ(f.router->flow_state(sinks[2]->flow_id()), FlowRouteState::Unbound);
  EXPECT_EQ(f.router->count_router_flows(), 5u);
  std::size_t notices = 0;
  for (const auto& m : a.sent())
    if (const auto* x = std::get_if<quic::FlowClose>(&m)) {
      EXPECT_EQ(*x, (quic::FlowClose{sinks[2]->flow_id(), 0}));
      ++notices;
    }
  EXPECT_EQ(notices, 1u);
}

TEST(FlowTransmit, BudgetOfOneEvictsTheOlderFlowForTheNewlyBoundOne) {
  RouterFixture f;
  auto a = mem_link(f.clock, kRolePrimary, 1);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort p1({203, 0, 113, 1}), p2({203, 0, 113, 2});
  auto s1 = f.open(p1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s1->route_flow_packet(payload(1)));
  auto s2 = f.open(p2);
  ASSERT_TRUE(s2->route_flow_packet(payload(2)));
  EXPECT_EQ(f.router->flow_state(s1->flow_id()), FlowRouteState::Unbound);
  EXPECT_EQ(f.router->flow_state(s2->flow_id()), FlowRouteState::BoundRetaining) << "protected";
  EXPECT_EQ(f.counters().evictions, 1u);
}

TEST(FlowTransmit, IdleFlowsAreUnboundByClass) {
  RouterFixture f;
  auto index = std::make_shared<routing::DestinationClassIndex>();
  index->tries[0].insert(routing::ipv4(203, 0, 113, 0), 25, routing::PrefixValue{std::nullopt, "sdr", 1.0f, true});
  index->tries[0].insert(routing::ipv4(203, 0, 113, 128), 25, routing::PrefixValue{std::nullopt, "dc", 1.0f, false});
  f.router->set_class_index(index);
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort ping({203, 0, 113, 1}), community({203, 0, 113, 200});
  auto s1 = f.open(ping);
  auto s2 = f.open(community);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s1->route_flow_packet(payload(1)));
  ASSERT_TRUE(s2->route_flow_packet(payload(2)));
  const auto score = [&] {
    return f.router->inspect_flow(s1->flow_id(), [](const FlowEntry* e) { return e->activity_score; });
  };
  EXPECT_EQ(score(), 40u);
  struct Step {
    std::chrono::seconds advance;
    std::size_t unbound;
    bool ping_bound;
    bool community_bound;
  };
  const Step steps[] = {{9s, 0, true, true}, {1s, 1, false, true}, {19s, 0, false, true}, {1s, 1, false, false}};
  for (const Step& s : steps) {
    f.clock.advance(s.advance);
    EXPECT_EQ(f.router->sweep_idle_flows(f.clock.mono_now()), s.unbound);
    EXPECT_EQ(f.router->flow_state(s1->flow_id()) != FlowRouteState::Unbound, s.ping_bound);
    EXPECT_EQ(f.router->flow_state(s2->flow_id()) != FlowRouteState::Unbound, s.community_bound);
  }
  EXPECT_EQ(f.counters().class_idle_evictions, 2u);
  EXPECT_EQ(count_of<quic::FlowClose>(a.sent()), 2u) << "one notice per path the flow used";
}

TEST(FlowTransmit, TwoSweepsQuarterTheActivityScore) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort port;
  auto sink = f.open(port);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(sink->route_flow_packet(payload(1)));
  (void)f.router->sweep_idle_flows(f.clock.mono_now());
  (void)f.router->sweep_idle_flows(f.clock.mono_now());
  EXPECT_EQ(f.router->inspect_flow(sink->flow_id(), [](const FlowEntry* e) { return e->activity_score; }), 10u);
}

TEST(FlowTransmit, RelayRejectionSendsRetainedCopiesDirect) {
  RouterFixture f(domain::DualRouteMode::Always);
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(1)));
  ASSERT_TRUE(sink->route_flow_packet(payload(2)));
  f.router->on_path_message(2, quic::FlowRejected{sink->flow_id(), 1}, f.clock.mono_now());
  EXPECT_EQ(f.router->flow_state(sink->flow_id()), FlowRouteState::BoundRetaining) << "one path of two";
  EXPECT_TRUE(port.drain().empty());
  f.router->on_path_message(1, quic::FlowRejected{sink->flow_id(), 2}, f.clock.mono_now());
  EXPECT_TRUE(sink->flow_is_direct());
  const auto direct = port.drain();
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct[0].bytes, payload(1));
  EXPECT_EQ(direct[1].bytes, payload(2));
  const auto c = f.counters();
  EXPECT_EQ(c.rejects, 2u);
  EXPECT_EQ(c.failsafe_rejected, 1u);
  EXPECT_EQ(c.reinjected_datagrams, 2u);
}

TEST(FlowTransmit, RelayCloseMakesTheFlowAnnounceItselfAgain) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(1)));
  reply(f, 1, sink->flow_id(), 0);
  ASSERT_TRUE(sink->route_flow_packet(payload(2)));
  f.router->on_path_message(1, quic::FlowClose{sink->flow_id(), 0}, f.clock.mono_now());
  EXPECT_EQ(f.router->flow_state(sink->flow_id()), FlowRouteState::Unbound);
  ASSERT_TRUE(sink->route_flow_packet(payload(3)));
  EXPECT_EQ(shapes(a, sink->flow_id()), "ODO");
  EXPECT_EQ(f.counters().flows_opened, 2u);
}

TEST(FlowTransmit, RepliesPassTheDuplicateWindow) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort port;
  auto sink = f.open(port);
  ASSERT_TRUE(sink->route_flow_packet(payload(1)));
  struct Row {
    std::uint32_t seq;
    bool delivered;
  };
  const Row rows[] = {{12, true},  {10, true}, {10, false}, {12, false},  {140, true},
                      {12, false}, {13, true}, {340, true}, {141, false}, {0xFFFFFFF0u, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.seq);
    reply(f, 1, sink->flow_id(), r.seq, payload(1, 4));
    EXPECT_EQ(port.drain().size(), r.delivered ? 1u : 0u);
  }
  // Replies for a flow that is not relayed are dropped and counted.
  FlowPort held_port({203, 0, 113, 50});
  auto held = f.open(held_port);
  reply(f, 1, held->flow_id(), 1);
  reply(f, 1, 9999, 1);
  EXPECT_TRUE(held_port.drain().empty());
  EXPECT_EQ(f.counters().duplicate_replies_dropped, 7u);
}

}  // namespace
}  // namespace tervik::supervision::test
