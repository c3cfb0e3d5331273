// The route status: since_ms moves only with a real change of the effective route, simple statuses of the
// start task, and the full record the supervisor builds (rounding, deltas, idle sessions, interfaces).
#include "supervision/route_status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tervik::supervision {
namespace {

ipc::EffectiveRoute relay_route(std::uint64_t since) {
  ipc::EffectiveRoute r;
  r.mode = ipc::EffectiveRouteMode::Relay;
  r.relay_id = 7;
  r.region = "eu-west";
  r.pop = ipc::PopDisplay{"AMS1", "Amsterdam", "NL", "Carrier", true, false, {"AMS-IX", "NL-IX"}};
  r.since_ms = since;
  r.reason = "best_relay";
  return r;
}

TEST(EffectiveRoute, OnlyARealChangeMovesSinceMs) {
  struct Case {
    const char* what;
    void (*change)(ipc::EffectiveRoute&);
    bool replaced;
  };
  const Case cases[] = {
      {"since_ms only", [](ipc::EffectiveRoute&) {}, false},
      {"reason", [](ipc::EffectiveRoute& r) { r.reason = "manual_pin"; }, true},
      {"one ix_peering entry", [](ipc::EffectiveRoute& r) { r.pop->ix_peering[1] = "DE-CIX"; }, true},
      {"ix_peering length", [](ipc::EffectiveRoute& r) { r.pop->ix_peering.pop_back(); }, true},
      {"pop absent", [](ipc::EffectiveRoute& r) { r.pop.reset(); }, true},
      {"relay id absent", [](ipc::EffectiveRoute& r) { r.relay_id.reset(); }, true},
      {"region text", [](ipc::EffectiveRoute& r) { r.region = "eu-West"; }, true},
      {"mode", [](ipc::EffectiveRoute& r) { r.mode = ipc::EffectiveRouteMode::Idle; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::EffectiveRoute stored = relay_route(100);
    ipc::EffectiveRoute next = relay_route(200);
    c.change(next);
    EXPECT_EQ(effective_routes_equal(stored, next), !c.replaced);
    set_effective_route(stored, next);
    EXPECT_EQ(stored.since_ms, c.replaced ? 200u : 100u);
  }
  ipc::EffectiveRoute absent = relay_route(1);
  absent.relay_id.reset();
  set_effective_route(absent, relay_route(5));
  EXPECT_EQ(absent.relay_id, 7u) << "absent to present relay id replaces the record";
}

TEST(SessionStatus, StoringKeepsSinceMsWhileTheEffectiveRouteIsUnchanged) {
  SessionStatus status(simple_route_status("session_starting", 1000));
  EXPECT_EQ(status.snapshot().effective.mode, ipc::EffectiveRouteMode::FailsafeDirect);
  EXPECT_EQ(status.snapshot().effective.reason, "session_starting");
  EXPECT_EQ(status.snapshot().status_text, "session_starting");
  EXPECT_FALSE(status.snapshot().observed_at_ms);
  status.store(simple_route_status("session_starting", 2000));
  EXPECT_EQ(status.snapshot().effective.since_ms, 1000u);
  status.store(simple_route_status("failsafe_control_unavailable", 3000));
  EXPECT_EQ(status.snapshot().effective.since_ms, 3000u);
  status.store(simple_route_status("failsafe_control_unavailable", 9000));
  EXPECT_EQ(status.snapshot().effective.since_ms, 3000u);
}

TEST(RouteStatus, RoundsToATenthWithHalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(round_tenth(0.25), 0.3);
  EXPECT_DOUBLE_EQ(round_tenth(-0.25), -0.3);
  EXPECT_DOUBLE_EQ(round_tenth(25.0533), 25.1);
  EXPECT_DOUBLE_EQ(round_tenth(7.04), 7.0);
}

control::PathPlan path(std::uint32_t relay, std::uint32_t egress, std::uint16_t port) {
  control::PathPlan p;
  p.ingress.relay_id = relay;
  p.ingress.endpoint = SocketAddress::v4(198, 51, 100, static_cast<std::uint8_t>(relay), port);
  p.ingress.region = "eu-west";
  p.egress_relay_id = egress;
  return p;
}

struct Fixture {
  control::SessionPlan plan;
  control::PathPlan secondary = path(8, 70, 4434);
  RouteStatusInputs in;
  Fixture() {
    plan.primary = path(7, 70, 4433);
    plan.reason = control::SelectionReason::best_relay;
    plan.probe_targets = {
        {SocketAddress::v4(203, 0, 113, 5, 7), routing::ProbeMethod::tcp_syn, std::nullopt},
        {SocketAddress::v4(203, 0, 113, 6, 7), routing::ProbeMethod::udp_echo,
         SocketAddress::v4(203, 0, 113, 9, 27015)},
    };
    in.plan = &plan;
    in.primary_interface = PathInterface{"eth0", 0x0A000002, 2, domain::InterfaceMedium::Ethernet};
    in.start_interface = in.primary_interface;
    in.now_ms = 5000;
  }
};

TEST(RouteStatus, AnIdleSessionShowsNoGameTrafficButThePlansReason) {
  Fixture f;
  const auto s = build_route_status(f.in);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->effective.mode, ipc::EffectiveRouteMode::Idle);
  EXPECT_EQ(s->effective.reason, "no_game_traffic");
  EXPECT_EQ(s->status_text, "best_relay");
  EXPECT_EQ(s->effective.relay_id, 7u);
  EXPECT_EQ(s->observed_at_ms, 5000u);
  ASSERT_TRUE(s->diagnostics);
  EXPECT_EQ(s->diagnostics->probe_target, "203.0.113.5:7");
  EXPECT_EQ(s->diagnostics->probe_method, "tcp_syn");
  EXPECT_EQ(s->diagnostics->destination, "203.0.113.9:27015") << "the first target that carries a destination";
  ASSERT_EQ(s->diagnostics->relays.size(), 1u);
  EXPECT_EQ(s->diagnostics->relays[0].endpoint, "198.51.100.7:4433");
  EXPECT_TRUE(s->diagnostics->relays[0].finalist);

  SessionStatus status(simple_route_status("session_starting", 1000));
  status.store(*s);
  f.in.now_ms = 6000;
  status.store(*build_route_status(f.in));
  EXPECT_EQ(status.snapshot().effective.since_ms, 5000u) << "a rebuild of the same route keeps since_ms";
  EXPECT_EQ(status.snapshot().observed_at_ms, 6000u);
  f.in.carries_traffic = true;
  f.in.now_ms = 7000;
  status.store(*build_route_status(f.in));
  EXPECT_EQ(status.snapshot().effective.mode, ipc::EffectiveRouteMode::Relay);
  EXPECT_EQ(status.snapshot().effective.reason, "best_relay");
  EXPECT_EQ(status.snapshot().effective.since_ms, 7000u) << "idle to relay is a change";
}

TEST(RouteStatus, FiguresAreRoundedAndComparedWithTheDirectPath) {
  Fixture f;
  f.in.primary_figures = {25.0533, 12.04, 3.0};
  f.in.direct_p50_ms = 18.0;
  f.in.backups.push_back(StatusBackup{&f.secondary, kRoleSecondary, true, f.in.primary_interface, {}});
  const auto s = build_route_status(f.in);
  ASSERT_TRUE(s);
  const auto& relays = s->diagnostics->relays;
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].total_ms, 25.1);
  EXPECT_EQ(relays[0].first_leg_ms, 12.0);
  EXPECT_EQ(relays[0].egress_ms, 3.0);
  EXPECT_EQ(relays[0].delta_vs_direct_ms, 7.1);
  EXPECT_EQ(relays[1].relay_id, 8u);
  EXPECT_FALSE(relays[1].finalist);
  EXPECT_FALSE(relays[1].total_ms);
  EXPECT_FALSE(relays[1].delta_vs_direct_ms);
  f.in.direct_p50_ms.reset();
  EXPECT_FALSE(build_route_status(f.in)->diagnostics->relays[0].delta_vs_direct_ms);
}

TEST(RouteStatus, MultiInternetShowsASecondInterfaceOrAFailedOverPrimary) {
  const PathInterface wifi{"wlan0", 0xC0A80105, 5, domain::InterfaceMedium::WiFi};
  struct Case {
    const char* what;
    std::optional<PathInterface> secondary_on;  // a secondary backup on this interface
    bool secondary_open;
    bool primary_moved;  // the primary now runs on wifi
    std::optional<std::string> secondary_interface;
    bool active, failover;
  };
  const Case cases[] = {
      {"no secondary", std::nullopt, true, false, std::nullopt, false, false},
      {"secondary on the same interface", PathInterface{"eth0", 0x0A000002, 2, domain::InterfaceMedium::Ethernet}, true,
       false, std::nullopt, false, false},
      {"secondary on wifi", wifi, true, false, "wlan0", true, false},
      {"closed secondary on wifi", wifi, false, false, std::nullopt, false, false},
      {"primary moved to wifi", std::nullopt, true, true, "wlan0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.in.secondary_failure = "secondary_connect_failed";
    if (c.secondary_on)
      f.in.backups.push_back(StatusBackup{&f.secondary, kRoleSecondary, c.secondary_open, *c.secondary_on, {}});
    if (c.primary_moved) f.in.primary_interface = wifi;
    const auto s = build_route_status(f.in);
    ASSERT_TRUE(s);
    const auto& mi = *s->diagnostics->multi_internet;
    EXPECT_EQ(mi.secondary_interface, c.secondary_interface);
    EXPECT_EQ(mi.active, c.active);
    EXPECT_EQ(mi.failover_active, c.failover);
    EXPECT_EQ(mi.detail, "secondary_connect_failed");
  }
}

TEST(RouteStatus, APlanWithoutPrimaryBuildsNothing) {
  Fixture f;
  f.plan.primary.reset();
  EXPECT_FALSE(build_route_status(f.in));
}

TEST(RouteStatus, InterfaceLabels) {
  EXPECT_EQ(path_label(PathInterface{"eth0", 1, 2, {}}), "eth0");
  EXPECT_EQ(path_label(PathInterface{"", 1, 4, {}}), "if4");
  EXPECT_EQ(path_label(PathInterface{std::nullopt, 0x0A000002, 0, {}}), "10.0.0.2");
}

}  // namespace
}  // namespace tervik::supervision
