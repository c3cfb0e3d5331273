#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "supervision/router_test_support.hpp"

namespace tervik::supervision::test {
namespace {

using namespace std::chrono_literals;

TEST(RouterSlots, PromoteSecondaryOnlyOverAnEmptyOrSameEgressPrimary) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary, 12);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 200, {}, b.link);
  const auto g = f.router->route_generation();
  const auto refused = f.router->promote_secondary_slot();
  EXPECT_FALSE(refused.cleared);
  EXPECT_EQ(f.router->slot_ids(SlotIndex::Primary)->first, 1u);
  EXPECT_EQ(f.router->route_generation(), g);

  f.router->install_secondary_slot(2, 100, {}, b.link);
  f.router->with_multipath([](mp::MultipathState& m) { m.path(1).tx_frames = 5; });
  const auto swapped = f.router->promote_secondary_slot();
  EXPECT_TRUE(swapped.cleared);
  EXPECT_EQ(swapped.path_id, 2u);
  EXPECT_EQ(f.router->slot_ids(SlotIndex::Secondary)->first, 1u) << "the open old primary becomes the secondary";
  EXPECT_EQ(f.router->relay_flow_budget(), 12);
  EXPECT_EQ(f.counters().ingress_failovers, 1u);
  f.router->with_multipath([](mp::MultipathState& m) { EXPECT_EQ(m.path(0).tx_frames, 5u) << "records swapped"; });

  // A closed old primary is dropped and the second record reset.
  f.router->slot_link(SlotIndex::Primary)->connection->close(0, "x");
  f.router->clear_secondary_slot();
  f.router->install_secondary_slot(1, 100, {}, a.link);
  ASSERT_FALSE(a.conn->closed.has_value());
  b.close();
  EXPECT_TRUE(f.router->promote_secondary_slot().cleared);
  EXPECT_FALSE(f.router->slot_ids(SlotIndex::Secondary).has_value());
  f.router->with_multipath([](mp::MultipathState& m) { EXPECT_EQ(m.path(1).tx_frames, 0u); });
}

TEST(RouterSlots, PromoteIntoAnEmptyPrimary) {
  RouterFixture f;
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_secondary_slot(2, 200, {}, b.link);
  EXPECT_TRUE(f.router->promote_secondary_slot().cleared);
  EXPECT_EQ(f.router->slot_ids(SlotIndex::Primary)->first, 2u);
  EXPECT_EQ(f.counters().ingress_failovers, 1u);
}

TEST(RouterSlots, ClearingEmptySlotsChangesNothing) {
  RouterFixture f;
  const auto g = f.router->route_generation();
  EXPECT_FALSE(f.router->clear_standby_slot().cleared);
  EXPECT_FALSE(f.router->clear_secondary_slot().cleared);
  EXPECT_FALSE(f.router->clear_primary_slot().cleared);
  EXPECT_EQ(f.router->route_generation(), g);
  auto c = mem_link(f.clock, kRoleStandby);
  f.router->install_standby_slot(3, 300, {}, c.link);
  const auto r = f.router->clear_standby_slot();
  EXPECT_TRUE(r.cleared);
  EXPECT_EQ(r.path_id, 3u);
}

TEST(RouterSlots, ClearingThePrimaryRefillsItFromTheSecondary) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  const auto r = f.router->clear_primary_slot();
  EXPECT_TRUE(r.cleared);
  EXPECT_EQ(r.path_id, 1u);
  EXPECT_EQ(f.router->slot_ids(SlotIndex::Primary)->first, 2u);
}

TEST(RouterSlots, FlowBudgetComesFromTheNewPrimarysReply) {
  RouterFixture f;
  EXPECT_EQ(f.router->relay_flow_budget(), 64);
  auto zero = mem_link(f.clock, kRolePrimary, 0);
  f.router->install_primary_slot(1, 100, {}, zero.link);
  EXPECT_EQ(f.router->relay_flow_budget(), 1) << "a budget of 0 counts as 1";
  auto b = mem_link(f.clock, kRoleSecondary, 40);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  EXPECT_EQ(f.router->relay_flow_budget(), 1) << "a secondary does not set it";
}

TEST(RouterSlots, FirstLegValues) {
  struct Row {
    double ms;
    std::uint32_t tenths;
  };
  const Row rows[] = {
      {12.34, 123},        {0.0, 0},          {0.05, 1}, {-1.0, 123}, {std::numeric_limits<double>::infinity(), 123},
      {std::nan(""), 123}, {5e8, 4294967295u}};
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ms);
    f.router->set_path_first_leg(1, 12.34);
    f.router->set_path_first_leg(1, r.ms);
    EXPECT_EQ(f.router->slot_first_leg_tenths(SlotIndex::Primary), r.tenths);
  }
  f.router->set_path_first_leg(1, 12.34);
  f.router->set_path_first_leg(9, 1.0);  // no such path: nothing changes
  EXPECT_EQ(f.router->slot_first_leg_tenths(SlotIndex::Primary), 123u);
}

TEST(RouterSlots, PlanPathsReplaceEgressPairsOnlyOnChange) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {{1, 500}}, a.link);
  const auto g = f.router->route_generation();
  f.router->visit_plan_paths(1, {{1, 500}});
  EXPECT_EQ(f.router->route_generation(), g);
  f.router->visit_plan_paths(1, {{2, 500}});
  EXPECT_EQ(f.router->slot_egress_pairs(SlotIndex::Primary), (std::vector<EgressPair>{{2, 500}}));
  f.router->visit_plan_paths(1, {});
  EXPECT_TRUE(f.router->slot_egress_pairs(SlotIndex::Primary).empty());
  f.router->visit_plan_paths(7, {{3, 3}});
  EXPECT_EQ(f.router->route_generation(), g + 2);
}

TEST(RouterSlots, ClosingTheStateLeavesBoundFlowsWithoutPathAndHoldingFlowsHolding) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort bound_port({203, 0, 113, 1}), held_port({203, 0, 113, 2});
  auto bound = f.open(bound_port);
  ASSERT_TRUE(bound->route_flow_packet(payload(1)));
  f.router->close_router_state();
  EXPECT_EQ(f.router->flow_state(bound->flow_id()), FlowRouteState::NoPath);
  auto holding = f.open(held_port);
  ASSERT_TRUE(holding->route_flow_packet(payload(2)));
  f.router->close_router_state();
  EXPECT_EQ(f.router->flow_state(bound->flow_id()), FlowRouteState::NoPath);
  EXPECT_EQ(f.router->flow_state(holding->flow_id()), FlowRouteState::Holding);
  EXPECT_FALSE(f.router->slot_ids(SlotIndex::Primary).has_value());
}

TEST(RouterSlots, PathInterfaceGoesToTheMultipathRecord) {
  RouterFixture f;
  const auto g = f.router->route_generation();
  f.router->set_path_interface(1, "wlan0", domain::InterfaceMedium::WiFi);
  f.router->set_path_interface(2, "eth9", domain::InterfaceMedium::Ethernet);
  f.router->with_multipath([](mp::MultipathState& m) {
    EXPECT_EQ(m.path(1).interface_name, "wlan0");
    EXPECT_EQ(m.path(1).medium, domain::InterfaceMedium::WiFi);
    EXPECT_EQ(m.path(0).interface_name, "");
  });
  EXPECT_EQ(f.router->route_generation(), g + 1);
}

TEST(RouterSlots, SinkFactoryOpensFlowsOnTheRouterAndReportsDestinations) {
  RouterFixture f;
  std::vector<intercept::FlowKey> noted;
  RouterSinkFactory factory(f.router, nullptr, [&](const intercept::FlowKey& k) { noted.push_back(k); });
  FlowPort port;
  factory.note_flow_destination(port.key);
  auto sink = factory.open_flow_sink(port.key, port.path());
  ASSERT_TRUE(sink);
  EXPECT_TRUE(sink->route_flow_packet(payload(1)));
  EXPECT_EQ(f.counters().flows, 1u);
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0], port.key);
}

}  // namespace
}  // namespace tervik::supervision::test
