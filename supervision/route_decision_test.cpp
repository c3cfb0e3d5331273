#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervision/router_test_support.hpp"

namespace tervik::supervision::test {
namespace {

using namespace std::chrono_literals;

std::uint32_t path_of(const std::optional<RouteTarget>& t) {
  return t ? t->path_id : 0;
}

TEST(RouteDecision, SessionRouteByDualRouteModeFreshnessAndEgress) {
  struct Row {
    domain::DualRouteMode mode;
    std::uint32_t secondary_egress;
    bool primary_suspect;
    bool secondary_draining;
    std::uint32_t second_path;  // 0: no second target
    std::uint64_t suspect_duplications;
    const char* why;
  };
  const Row rows[] = {
      {domain::DualRouteMode::Off, 100, false, false, 0, 0, "off: primary alone"},
      {domain::DualRouteMode::Always, 100, false, false, 2, 0, "always: duplicated onto the secondary"},
      {domain::DualRouteMode::Always, 200, false, false, 0, 0, "another egress is never a second target"},
      {domain::DualRouteMode::Adaptive, 100, false, false, 0, 0, "adaptive and stable: primary alone"},
      {domain::DualRouteMode::Adaptive, 100, true, false, 2, 1, "suspect primary: duplicated and counted"},
      {domain::DualRouteMode::Off, 100, true, false, 2, 1, "suspect duplication whatever the policy"},
      {domain::DualRouteMode::Always, 100, true, true, 0, 0, "a draining secondary is never used"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RouterFixture f(r.mode);
    auto a = mem_link(f.clock);
    auto b = mem_link(f.clock, kRoleSecondary);
    f.router->install_primary_slot(1, 100, {}, a.link);
    f.router->install_secondary_slot(2, r.secondary_egress, {}, b.link);
    if (r.secondary_draining) {
      // A direct secondary whose own relay drains stays in its slot, marked.
      f.router->install_secondary_slot(100, 100, {}, b.link);
      f.router->handle_peer_draining(100);
    }
    if (r.primary_suspect) {
      f.clock.advance(500ms);
      b.conn->received += 1;
      f.router->check_path_liveness(f.clock.mono_now());
      ASSERT_TRUE(f.router->slot_not_fresh(SlotIndex::Primary));
    }
    const auto d = f.router->refresh_path_state();
    EXPECT_EQ(path_of(d.primary), 1u);
    EXPECT_EQ(path_of(d.second), r.second_path);
    if (d.second) {
      EXPECT_EQ(d.second->mp_index, 1);
    }
    EXPECT_EQ(f.counters().suspect_duplications, r.suspect_duplications);
  }
}

// Binds a flow to the current route by sending one datagram through its sink.
std::unique_ptr<RouterFlowSink> bound_flow(RouterFixture& f, FlowPort& port) {
  auto sink = f.open(port);
  EXPECT_TRUE(sink->route_flow_packet(payload(1)));
  EXPECT_EQ(f.router->flow_state(sink->flow_id()), FlowRouteState::BoundRetaining);
  return sink;
}

TEST(RouteDecision, DeadPrimaryWithSameEgressSecondaryIsAnIngressFailover) {
  RouterFixture f(domain::DualRouteMode::Always);
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary, 9);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  f.router->with_multipath([](mp::MultipathState& m) { m.path(0).tx_frames = 11; });
  FlowPort port;
  auto sink = bound_flow(f, port);
  f.router->with_multipath([](mp::MultipathState& m) { m.set_active_path(1); });

  a.close();
  const auto d = f.router->refresh_path_state();
  EXPECT_EQ(path_of(d.primary), 2u);
  EXPECT_FALSE(d.second.has_value());
  EXPECT_EQ(f.counters().ingress_failovers, 1u);
  EXPECT_EQ(f.router->relay_flow_budget(), 9);
  EXPECT_EQ(f.router->slot_ids(SlotIndex::Primary)->first, 2u);
  EXPECT_FALSE(f.router->slot_ids(SlotIndex::Secondary).has_value());
  EXPECT_EQ(f.router->flow_state(sink->flow_id()), FlowRouteState::BoundRetaining) << "the flow keeps its binding";
  f.router->with_multipath([](mp::MultipathState& m) {
    EXPECT_EQ(m.active_path(), 0);
    EXPECT_EQ(m.path(1).tx_frames, 0u) << "the old primary's record moved to position 1 and was reset";
  });
}

TEST(RouteDecision, DeadPrimaryWithOtherEgressesIsAnEgressFailoverToTheStandby) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  auto c = mem_link(f.clock, kRoleStandby);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort p1;
  auto s1 = bound_flow(f, p1);
  f.router->install_secondary_slot(2, 200, {}, b.link);
  f.router->install_standby_slot(3, 300, {{1, 100}}, c.link);
  a.close();
  const auto d = f.router->refresh_path_state();
  EXPECT_EQ(path_of(d.primary), 3u);
  EXPECT_EQ(f.counters().egress_failovers, 1u);
  EXPECT_EQ(f.counters().ingress_failovers, 0u);
  EXPECT_EQ(f.router->flow_state(s1->flow_id()), FlowRouteState::BoundRetaining)
      << "egress 100 is reachable through the standby's pair";
  EXPECT_EQ(f.router->slot_ids(SlotIndex::Secondary)->first, 2u) << "the secondary stays";
}

TEST(RouteDecision, EgressFailoverUnbindsFlowsTheNewPrimaryCannotReach) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto c = mem_link(f.clock, kRoleStandby);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort port;
  auto sink = bound_flow(f, port);
  f.router->install_standby_slot(3, 300, {}, c.link);
  a.close();
  EXPECT_EQ(path_of(f.router->refresh_path_state().primary), 3u);
  EXPECT_EQ(f.router->flow_state(sink->flow_id()), FlowRouteState::Unbound);
  f.router->inspect_flow(sink->flow_id(), [](const FlowEntry* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->path_list.empty());
    EXPECT_FALSE(e->bound_egress.has_value());
  });
}

TEST(RouteDecision, DeadPrimaryAloneLeavesBoundFlowsWithoutPath) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  FlowPort port;
  auto sink = bound_flow(f, port);
  a.close();
  const auto d = f.router->refresh_path_state();
  EXPECT_FALSE(d.primary.has_value());
  EXPECT_EQ(f.router->flow_state(sink->flow_id()), FlowRouteState::NoPath);
  EXPECT_FALSE(f.router->slot_ids(SlotIndex::Primary).has_value());
}

TEST(RouteDecision, RouteForEgressOverTheSlots) {
  RouterFixture f(domain::DualRouteMode::Off);
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  auto c = mem_link(f.clock, kRoleStandby);
  f.router->install_primary_slot(1, 100, {{4, 500}}, a.link);
  f.router->install_secondary_slot(2, 100, {{6, 500}}, b.link);
  f.router->install_standby_slot(3, 300, {{7, 500}}, c.link);
  struct Row {
    std::uint32_t egress;
    bool exact;
    std::uint32_t path;
    std::uint32_t primary;
    std::uint8_t kind;
    const char* why;
  };
  const Row rows[] = {
      {100, false, 0, 1, 0, "own egress of the primary"},
      {500, false, 0, 1, 4, "through the primary's pair, with its kind"},
      {500, true, 3, 3, 7, "exact standby path chosen even while the primary is healthy"},
      {300, false, 0, 3, 0, "only the standby reaches it"},
      {999, false, 0, 0, 0, "nobody reaches it"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const auto d = f.router->route_for_egress(r.egress, r.exact, r.path);
    EXPECT_EQ(path_of(d.primary), r.primary);
    if (d.primary) {
      EXPECT_EQ(d.primary->egress_id, r.egress);
      EXPECT_EQ(d.primary->egress_kind, r.kind);
    }
  }
  f.router->handle_peer_draining(1);  // the secondary shares the primary's egress: it takes over
  EXPECT_EQ(path_of(f.router->route_for_egress(100, false, 0).primary), 2u);
}

std::shared_ptr<const routing::ActiveRoutingState> routing_with_dc(bool sdr) {
  auto st = std::make_shared<routing::ActiveRoutingState>();
  auto index = std::make_shared<routing::DestinationClassIndex>();
  index->tries[0].insert(routing::ipv4(203, 0, 113, 0), 24, routing::PrefixValue{std::nullopt, "dc-1", 1.0f, sdr});
  st->classifier = index;
  // Egress 300 is far cheaper for dc-1 than egress 100.
  st->table.dc_egress["dc-1"] = {routing::DcEgressScore{100, 80, 80, 0, 0, 1},
                                 routing::DcEgressScore{300, 5, 5, 0, 0, 1}};
  return st;
}

TEST(RouteDecision, PerDestinationExitIsCachedForTenMinutes) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto c = mem_link(f.clock, kRoleStandby);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_standby_slot(3, 300, {}, c.link);
  f.router->replace_router_handles(routing_with_dc(false));
  const std::optional<std::string> label("dc-1");
  struct Step {
    std::chrono::nanoseconds advance;
    std::uint64_t decisions;
    const char* why;
  };
  const Step steps[] = {
      {0s, 1, "first decision"},
      {599900ms, 1, "599.9 s old: used"},
      {100ms, 2, "exactly 600 s old: decided again"},
      {1s, 2, "the new decision is used"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    f.clock.advance(s.advance);
    const auto d = f.router->decide_flow_route(false, 0, domain::DestinationClass::community, label, false);
    EXPECT_EQ(path_of(d.primary), 3u);
    EXPECT_EQ(f.counters().dest_exit_decisions, s.decisions);
  }
  // A scope change empties the cache.
  f.router->set_exit_scope(ipc::ExitScope::fixed_pop(100));
  EXPECT_EQ(path_of(f.router->decide_flow_route(false, 0, domain::DestinationClass::community, label, false).primary),
            1u);
  EXPECT_EQ(f.counters().dest_exit_decisions, 3u);
}

TEST(RouteDecision, PingFlowsFollowTheSessionWithAnEgressPreferenceUnlessThePopIsFixed) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto c = mem_link(f.clock, kRoleStandby);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_standby_slot(3, 300, {}, c.link);
  f.router->replace_router_handles(routing_with_dc(true));
  f.router->set_egress_preference(1);
  const std::optional<std::string> label("dc-1");
  EXPECT_EQ(path_of(f.router->decide_flow_route(false, 0, domain::DestinationClass::sdr_ping, label, false).primary),
            1u);
  EXPECT_EQ(f.counters().dest_exit_decisions, 0u);
  f.router->set_exit_scope(ipc::ExitScope::fixed_pop(300));
  EXPECT_EQ(path_of(f.router->decide_flow_route(false, 0, domain::DestinationClass::sdr_ping, label, false).primary),
            3u);
  EXPECT_EQ(f.counters().dest_exit_decisions, 1u);
  // Following the session, or a pinned flow, never decides per destination.
  EXPECT_EQ(path_of(f.router->decide_flow_route(false, 0, domain::DestinationClass::community, label, true).primary),
            1u);
  EXPECT_EQ(path_of(f.router->decide_flow_route(true, 300, domain::DestinationClass::community, label, false).primary),
            3u);
  EXPECT_EQ(f.counters().dest_exit_decisions, 1u);
}

TEST(RouteDecision, ExitScopeValidation) {
  struct Row {
    ipc::ExitScope scope;
    bool valid;
  };
  const Row rows[] = {
      {ipc::ExitScope::automatic(), true},
      {ipc::ExitScope::region("sa-east_1"), true},
      {ipc::ExitScope::continent(std::string(32, 'e')), true},
      {ipc::ExitScope::region(""), false},
      {ipc::ExitScope::region(std::string(33, 'e')), false},
      {ipc::ExitScope::region("sa east"), false},
      {ipc::ExitScope::region("sa.east"), false},
      {ipc::ExitScope::region(" br"), false},  // taken as given, not trimmed
      {ipc::ExitScope::fixed_pop(0), false},
      {ipc::ExitScope::fixed_pop(7), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("kind {} name '{}' pop {}", static_cast<int>(r.scope.kind), r.scope.name, r.scope.pop));
    EXPECT_EQ(supervision::validate_exit_scope(r.scope), r.valid);
  }
}

TEST(RouteDecision, RouteInputsBumpTheGenerationOnlyOnChange) {
  RouterFixture f;
  const auto g0 = f.router->route_generation();
  EXPECT_EQ(g0, 1u);
  f.router->set_exit_scope(ipc::ExitScope::automatic());
  EXPECT_EQ(f.router->route_generation(), g0) << "same scope";
  f.router->set_exit_scope(ipc::ExitScope::region("br"));
  f.router->set_exit_scope(ipc::ExitScope::region("BR"));
  EXPECT_EQ(f.router->route_generation(), g0 + 2) << "a region differing in case is a change";
  f.router->set_class_index(std::make_shared<routing::DestinationClassIndex>());
  f.router->set_destination_policy({});
  EXPECT_EQ(f.router->route_generation(), g0 + 2);
  EXPECT_EQ(f.router->get_redundancy_mode(), domain::DualRouteMode::Adaptive);
  f.router->set_redundancy_mode(domain::MultipathPolicy::HotStandbyZeroRtt);
  EXPECT_EQ(f.router->get_redundancy_mode(), domain::DualRouteMode::Off);
  EXPECT_EQ(f.router->route_generation(), g0 + 3);
}

}  // namespace
}  // namespace tervik::supervision::test
