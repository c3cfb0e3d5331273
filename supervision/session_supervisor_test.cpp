// The supervisor's core, driven by hand: renewal and its retries and end reasons, following the router's own
// failover, make-before-break promotion of the same-egress secondary, the move to a better standby, and the end
// procedure that closes every path. Each action list is compared whole, in order.
#include "supervision/session_supervisor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::string describe(const SupervisorAction& a) {
  struct V {
    std::string operator()(const action::ClosePath& x) const {
      return fmt::format("close {} {}", x.relay_id, x.reason);
    }
    std::string operator()(const action::RenewPlan& x) const {
      return fmt::format("renew {} primary {} egress {} token {}", x.request.session_id,
                         x.request.active_primary_relay_id.value_or(0), x.request.active_egress_relay_id.value_or(0),
                         x.request.session_token.value_or("-"));
    }
    std::string operator()(const action::PushGrant& x) const {
      return fmt::format("push {} {}{}", x.relay_id, x.grant, x.primary ? " primary" : "");
    }
    std::string operator()(const action::ClearRouterSlot& x) const { return fmt::format("clear slot {}", x.role); }
    std::string operator()(const action::SetEgressOptions& x) const {
      std::string s = fmt::format("egress {}", x.relay_id);
      for (const auto& [kind, id] : x.options) s += fmt::format(" {}:{}", kind, id);
      return s;
    }
    std::string operator()(const action::SyncRoutingTable& x) const {
      return fmt::format("sync {}", x.reference ? x.reference->version : 0);
    }
    std::string operator()(const action::PromoteSecondary& x) const {
      return fmt::format("promote {} {} gain {} margin {}", x.relay_id, x.emergency ? "emergency" : "mbb", x.gain_ms,
                         x.margin_ms);
    }
    std::string operator()(const action::SwitchToStandby& x) const { return fmt::format("standby {}", x.relay_id); }
    std::string operator()(const action::RebuildStatus&) const { return "status"; }
    std::string operator()(const action::End& x) const { return fmt::format("end {}", end_reason_text(x.reason)); }
    std::string operator()(const action::AdmitPath& x) const {
      std::string s =
          fmt::format("admit {} role {} on {}", x.plan.ingress.relay_id, x.role, x.interface.name.value_or("-"));
      if (x.fallback) s += fmt::format(" or {}", x.fallback->name.value_or("-"));
      if (x.retries) s += x.delay_first ? " retrying after 25 ms" : " retrying";
      return s;
    }
  };
  return std::visit(V{}, a);
}

Lines lines(const SupervisorActions& actions) {
  Lines out;
  for (const auto& a : actions) out.push_back(describe(a));
  return out;
}

control::PathPlan path(std::uint32_t relay, std::uint32_t egress, std::string grant,
                       control::PathRole role = control::PathRole::primary) {
  control::PathPlan p;
  p.role = role;
  p.ingress.relay_id = relay;
  p.egress_relay_id = egress;
  p.grant = std::move(grant);
  p.egress_options = {{0, egress}};
  return p;
}

constexpr std::uint64_t kValid = 10'000'000;
const MonoTime t0{1h};

RelayScore score(std::uint32_t relay, double cost) {
  return RelayScore{cost, 10, 0, 0, relay, true};
}

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() : core(make()) {}
  static SessionSupervisor make(bool standby = true) {
    control::SessionPlan plan;
    plan.session_id = "s-1";
    plan.session_token = "tok";
    plan.valid_until_ms = kValid;
    plan.primary = path(1, 70, "g1");
    plan.secondary = path(2, 70, "g2", control::PathRole::secondary);
    if (standby) plan.standby = path(3, 80, "g3", control::PathRole::standby);
    std::vector<SupervisedPath> backups = {
        {*plan.secondary, kRoleSecondary, {"wlan0", 2, 5, domain::InterfaceMedium::WiFi}}};
    if (standby) backups.push_back({*plan.standby, kRoleStandby, {}});
    SupervisedPath primary{*plan.primary, kRolePrimary, {"eth0", 1, 2, domain::InterfaceMedium::Ethernet}};
    return SessionSupervisor({}, plan, primary, backups, domain::InterfaceMedium::Ethernet);
  }
  SupervisorActions renew_due(std::uint64_t now) { return core.on_renewal_due(now, {}); }
  SessionSupervisor core;
};

TEST_F(Supervisor, ScheduledRenewalPushesThePrimaryGrantFirstThenEveryBackupAndTakesThePlanOver) {
  EXPECT_EQ(core.renewal_due_ms(), kValid - 120'000);
  const std::uint64_t now = kValid - 120'000;
  EXPECT_EQ(lines(renew_due(now)), Lines{"renew s-1 primary 1 egress 70 token tok"});
  EXPECT_TRUE(lines(renew_due(now)).empty()) << "one renewal at a time";

  control::SessionPlan renewed;
  renewed.session_id = "s-1";
  renewed.valid_until_ms = kValid + 600'000;
  renewed.session_token = "tok2";
  renewed.reason = control::SelectionReason::best_relay_estimated;
  renewed.routing_table = control::RoutingTableRef{42, "ab", "eu", std::nullopt, "/t"};
  renewed.primary = path(9, 70, "x");         // another primary ...
  renewed.secondary = path(1, 70, "g1-new");  // ... and ours in the secondary slot
  renewed.secondary->egress_options = {{1, 71}};
  renewed.explore = {path(3, 80, "g3-new")};  // the standby, now among the explore paths
  // The secondary (relay 2) is not in the renewed plan: it keeps its old grant.
  EXPECT_EQ(lines(core.on_renewal_reply(now + 50, renewed, true)), Lines{"push 1 g1-new primary"});
  EXPECT_EQ(lines(core.on_primary_push(now + 80, true)),
            (Lines{"push 3 g3-new", "egress 1 1:71", "egress 3 0:80", "sync 42", "status"}));
  EXPECT_EQ(core.plan().valid_until_ms, kValid + 600'000);
  EXPECT_EQ(core.plan().session_token, "tok2");
  EXPECT_EQ(core.plan().reason, control::SelectionReason::best_relay_estimated);
  EXPECT_EQ(core.plan().primary->ingress.relay_id, 1u) << "the paths are not taken over wholesale";
  EXPECT_EQ(core.plan().primary->egress_options, (std::vector<control::EgressOption>{{1, 71}}));
  EXPECT_EQ(core.renewal_due_ms(), kValid + 480'000);
}

TEST_F(Supervisor, DeadBackupsLeaveWithTheirRouterSlotAndAreAdmittedAgainFromTheRenewedPlan) {
  core.note_path_open(3, false);
  (void)renew_due(kValid - 120'000);
  control::SessionPlan renewed;
  renewed.primary = path(1, 70, "a");
  renewed.secondary = path(2, 70, "b");
  renewed.standby = path(3, 80, "c");
  ASSERT_EQ(lines(core.on_renewal_reply(kValid - 119'000, renewed, false)), Lines{"push 1 a primary"});
  EXPECT_EQ(lines(core.on_primary_push(kValid - 119'000, true)),
            (Lines{"clear slot 2", "push 2 b", "admit 3 role 2 on eth0"}));
  EXPECT_EQ(core.backups().size(), 1u);
  EXPECT_FALSE(core.plan().standby);
  EXPECT_EQ(lines(core.on_admitted(kValid - 119'000, PathInterface{"eth0", 1, 2, domain::InterfaceMedium::Ethernet})),
            (Lines{"egress 1 0:70", "egress 2 0:70", "egress 3 0:80", "sync 0", "status"}));
  ASSERT_TRUE(core.find_backup(3));
  EXPECT_EQ(core.find_backup(3)->role, kRoleStandby);
  EXPECT_EQ(core.plan().standby->grant, "c");
  EXPECT_EQ(core.plan().standby->role, control::PathRole::standby);
}

TEST_F(Supervisor, ALostSecondaryComesBackOnTheSecondInterfaceWithThePrimaryInterfaceAsFallback) {
  const PathInterface eth{"eth0", 1, 2, domain::InterfaceMedium::Ethernet},
      wifi{"wlan0", 2, 5, domain::InterfaceMedium::WiFi};
  core.set_session_interfaces(eth, wifi);
  core.note_path_open(2, false);
  (void)renew_due(kValid - 120'000);
  control::SessionPlan renewed;
  renewed.primary = path(1, 70, "a");
  renewed.secondary = path(2, 70, "b");
  renewed.standby = path(1, 80, "same relay as the primary");  // never admitted as a backup
  ASSERT_EQ(core.on_renewal_reply(1, renewed, false).size(), 1u);
  EXPECT_EQ(lines(core.on_primary_push(1, true)), (Lines{"clear slot 1", "admit 2 role 1 on wlan0 or eth0"}))
      << "the standby 3 is not in the renewed plan: no grant, but it stays";
  EXPECT_EQ(lines(core.on_admitted(1, std::nullopt)), (Lines{"egress 1 0:70", "sync 0", "status"}))
      << "a failed replenishment leaves the path missing";
  EXPECT_FALSE(core.find_backup(2));
  EXPECT_FALSE(core.plan().secondary);
}

TEST_F(Supervisor, APrimaryRunningOnAStandbyAdmissionIsReadmittedAsPrimaryAtTheNextRenewal) {
  ASSERT_EQ(lines(core.on_probe_tick(t0, 1000, RouterView{3})), Lines{"status"});
  ASSERT_TRUE(core.standby_upgrade_pending());
  control::SessionPlan renewed;
  renewed.primary = path(3, 80, "p3");
  renewed.secondary = path(2, 70, "b");
  for (const bool admitted : {false, true}) {
    SCOPED_TRACE(admitted ? "admitted" : "admission failed");
    ASSERT_EQ(renew_due(core.renewal_due_ms()).size(), 1u);
    ASSERT_EQ(lines(core.on_renewal_reply(4000, renewed, true)), Lines{"push 3 p3 primary"});
    EXPECT_EQ(lines(core.on_primary_push(4000, true)), Lines{"admit 3 role 0 on -"});
    const auto upgraded = admitted ? std::optional<PathInterface>(PathInterface{}) : std::nullopt;
    EXPECT_EQ(lines(core.on_admitted(4000, upgraded)),
              (Lines{"push 2 b", "egress 3 0:80", "egress 2 0:70", "sync 0", "status"}));
    EXPECT_EQ(core.standby_upgrade_pending(), !admitted) << "a failed upgrade is tried at the next renewal";
  }
  EXPECT_EQ(core.primary().role, kRolePrimary);
  EXPECT_EQ(core.plan().primary->grant, "p3");
}

TEST_F(Supervisor, WithTheControlPlaneDownRenewalRetriesUntilTenSecondsAreLeftThenEndsAndClosesEveryPath) {
  log::CaptureSink capture;
  struct Step {
    std::uint64_t now;
    std::uint64_t next_due;
  };
  const std::uint64_t t = kValid - 120'000;
  const Step retries[] = {{t, t + 5'000},
                          {t + 5'000, t + 15'000},
                          {t + 15'000, t + 35'000},
                          {t + 35'000, t + 75'000},
                          {t + 75'000, kValid - 10'000}};  // 60 s would pass the margin
  for (const Step& s : retries) {
    SCOPED_TRACE(s.now);
    ASSERT_EQ(renew_due(s.now).size(), 1u);
    EXPECT_TRUE(core.on_renewal_failed(s.now, "connect refused").empty());
    EXPECT_EQ(core.renewal_due_ms(), s.next_due);
  }
  const auto warned = capture.find("control plane unreachable at renewal; keeping the current grant");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("error"), "connect refused");
  EXPECT_EQ(warned->field("retry_in_ms"), "5000");
  ASSERT_EQ(renew_due(kValid - 10'000).size(), 1u);
  EXPECT_EQ(lines(core.on_renewal_failed(kValid - 10'000, "connect refused")),
            (Lines{"close 1 re-plan", "close 2 re-plan", "close 3 re-plan", "end renewal_failed"}));
  EXPECT_EQ(core.ended(), EndReason::RenewalFailed);
  EXPECT_TRUE(lines(renew_due(kValid)).empty()) << "an ended supervisor does nothing more";
}

TEST_F(Supervisor, OneMinutePlansAreRenewedHalfWayAndAFailureStillRetriesUntilTenSecondsAreLeft) {
  constexpr std::uint64_t kStart = 5'000'000;
  control::SessionPlan plan = core.plan();
  plan.valid_until_ms = kStart + 60'000;
  plan.secondary.reset();
  plan.standby.reset();
  SessionSupervisor s({}, plan, SupervisedPath{*plan.primary, kRolePrimary, {}}, {}, domain::InterfaceMedium::Ethernet);
  s.start(kStart);
  ASSERT_EQ(s.renewal_due_ms(), kStart + 30'000) << "not at once although the plan is inside the 120 s lead";

  // Applied renewals, each bringing another minute: one every 30 s.
  std::uint64_t now = kStart + 30'000;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(fmt::format("renewal {}", i + 1));
    ASSERT_EQ(lines(s.on_renewal_due(now, {})), Lines{"renew s-1 primary 1 egress 70 token tok"});
    control::SessionPlan renewed = plan;
    renewed.valid_until_ms = now + 60'000;
    ASSERT_EQ(s.on_renewal_reply(now + 40, renewed, true).size(), 1u);
    ASSERT_EQ(lines(s.on_primary_push(now + 60, true)), (Lines{"egress 1 0:70", "sync 0", "status"}));
    EXPECT_EQ(s.renewal_due_ms(), now + 30'000) << "half the minute, counted from the request";
    now += 30'000;
  }

  // The control plane goes down: retries 5 and 10 s apart, the last cut to ten seconds before the end, then over.
  const std::uint64_t end = now + 30'000;
  const std::uint64_t retries[] = {now + 5'000, now + 15'000, end - 10'000};
  for (const std::uint64_t retry : retries) {
    ASSERT_EQ(s.on_renewal_due(now, {}).size(), 1u);
    EXPECT_TRUE(s.on_renewal_failed(now, "connect refused").empty());
    EXPECT_EQ(s.renewal_due_ms(), retry);
    now = retry;
  }
  ASSERT_EQ(s.on_renewal_due(now, {}).size(), 1u);
  EXPECT_EQ(lines(s.on_renewal_failed(now, "connect refused")), (Lines{"close 1 re-plan", "end renewal_failed"}));
}

TEST_F(Supervisor, ARenewalThatCannotBeAppliedRetriesOrEndsWithItsReason) {
  struct Case {
    const char* what;
    bool primary_in_plan;
    bool push_accepted;
    bool flows;
    std::uint64_t now;
    Lines after;  // the actions once the renewal is settled
    std::optional<std::uint64_t> due;
  };
  const Lines end_left = {"close 1 re-plan", "close 2 re-plan", "close 3 re-plan", "end primary_left_the_plan"};
  const Lines end_refused = {"close 1 re-plan", "close 2 re-plan", "close 3 re-plan", "end renewal_refused"};
  const Lines end_replan = {"close 1 re-plan", "close 2 re-plan", "close 3 re-plan", "end destination_replan"};
  const Case cases[] = {
      {"primary left, time left", false, true, false, kValid - 60'000, {}, kValid - 55'000},
      {"primary left, 10 s left", false, true, false, kValid - 10'000, end_left, std::nullopt},
      {"another primary without flows, time left", false, true, false, kValid - 60'000, end_replan, std::nullopt},
      {"primary left with flows: ridden to the end", false, true, true, kValid - 10'000, {}, kValid - 5'000},
      {"primary left with flows, 1 ms left", false, true, true, kValid - 1, {}, kValid},
      {"primary left with flows, grant over", false, true, true, kValid, end_left, std::nullopt},
      {"refused, time left", true, false, false, kValid - 60'000, {}, kValid - 55'000},
      {"refused with flows, 10 s left", true, false, true, kValid - 10'000, end_refused, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionSupervisor s = make();
    ASSERT_EQ(s.on_renewal_due(c.now, {}).size(), 1u);
    control::SessionPlan renewed;
    if (c.primary_in_plan) {
      renewed.primary = path(1, 70, "new");
    } else if (c.flows || c.after == end_replan) {
      renewed.primary = path(1, 71, "other egress");
    } else {
      renewed.secondary = path(1, 71, "other egress");  // no primary: not a re-plan, only our path is missing
    }
    auto acts = s.on_renewal_reply(c.now, renewed, c.flows);
    if (c.primary_in_plan) {
      ASSERT_EQ(lines(acts), Lines{"push 1 new primary"});
      acts = s.on_primary_push(c.now, c.push_accepted);
    }
    EXPECT_EQ(lines(acts), c.after);
    if (c.due) {
      EXPECT_EQ(s.renewal_due_ms(), *c.due);
      EXPECT_EQ(s.plan().valid_until_ms, kValid) << "the current plan stays as it was";
    }
  }
}

TEST_F(Supervisor, FollowsTheRoutersFailoverOnTheNextProbeTick) {
  log::CaptureSink capture;
  const std::uint64_t now_ms = 5'000'000;
  EXPECT_TRUE(core.on_probe_tick(t0, now_ms, RouterView{1}).empty()) << "router and supervisor agree";
  EXPECT_TRUE(core.on_probe_tick(t0, now_ms, RouterView{}).empty()) << "an empty router with an open primary";

  core.note_path_open(1, false);
  EXPECT_TRUE(core.router_must_drop_primary(RouterView{1}));
  EXPECT_EQ(lines(core.on_probe_tick(t0 + 1s, now_ms, RouterView{2})), (Lines{"close 1 primary_failover", "status"}));
  EXPECT_EQ(core.primary().relay_id(), 2u);
  EXPECT_EQ(core.primary().interface.name, "wlan0") << "the promoted path's interface is the primary's now";
  EXPECT_EQ(core.plan().primary->ingress.relay_id, 2u);
  EXPECT_EQ(core.plan().primary->role, control::PathRole::primary);
  EXPECT_FALSE(core.plan().secondary);
  EXPECT_EQ(core.last_switch(), t0 + 1s);
  EXPECT_EQ(core.renewal_due_ms(), now_ms + 3'000) << "no secondary left: renew early";
  const auto logged = capture.find("promoted backup path in place");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->field("relay_id"), "2");
  EXPECT_EQ(logged->field("role"), "1");
  EXPECT_EQ(logged->field("iface"), "wlan0");
  EXPECT_EQ(logged->field("medium"), "wi_fi");
}

TEST_F(Supervisor, ARouterThatMovedToTheStandbyOnItsOwnLeavesTheOldPrimaryOpenAndMarksTheUpgrade) {
  EXPECT_EQ(lines(core.on_probe_tick(t0, 1000, RouterView{3})), Lines{"status"});
  EXPECT_EQ(core.primary().relay_id(), 3u);
  EXPECT_TRUE(core.standby_upgrade_pending());
  EXPECT_FALSE(core.plan().standby);
  EXPECT_TRUE(core.plan().secondary);
  EXPECT_EQ(core.renewal_due_ms(), 4000u) << "a promoted standby renews early";
}

TEST_F(Supervisor, PrimaryLostWhenTheRouterHasNothingTheSupervisorAdmitted) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> active;
  };
  for (const Case& c : {Case{"router empty", std::nullopt}, Case{"foreign relay", 9u}}) {
    SCOPED_TRACE(c.what);
    SessionSupervisor s = make();
    s.note_path_open(1, false);
    EXPECT_EQ(lines(s.on_probe_tick(t0, 1000, RouterView{c.active})),
              (Lines{"close 1 re-plan", "close 2 re-plan", "close 3 re-plan", "end primary_lost"}));
  }
}

TEST_F(Supervisor, MakeBeforeBreakPromotesABetterSameEgressSecondary) {
  log::CaptureSink capture;
  const RelayScore scores[] = {score(1, 40), score(2, 30), score(3, 60), score(0, 35)};
  EXPECT_TRUE(core.on_evaluation_tick(t0, scores).empty()) << "first qualifying evaluation";
  EXPECT_EQ(lines(core.on_evaluation_tick(t0 + 10s, scores)), Lines{"promote 2 mbb gain 10 margin 3"});

  SessionSupervisor other = make();  // the same decision where the router dropped the old primary
  (void)other.on_evaluation_tick(t0, scores);
  ASSERT_EQ(other.on_evaluation_tick(t0 + 10s, scores).size(), 1u);

  // The router kept the old primary as its secondary: the records trade places, nothing closes or renews.
  EXPECT_EQ(lines(core.on_promotion(t0 + 10s, 1000, PromotionOutcome{true, 2, true})), Lines{"status"});
  EXPECT_EQ(core.primary().relay_id(), 2u);
  ASSERT_TRUE(core.find_backup(1));
  EXPECT_EQ(core.find_backup(1)->role, kRoleSecondary);
  EXPECT_EQ(core.plan().secondary->ingress.relay_id, 1u);
  EXPECT_EQ(core.plan().secondary->role, control::PathRole::secondary);
  EXPECT_FALSE(core.renewal().scheduled());
  EXPECT_FALSE(core.last_switch());
  ASSERT_TRUE(capture.find("promoted same-egress secondary via make-before-break"));

  EXPECT_EQ(lines(other.on_promotion(t0 + 10s, 1000, PromotionOutcome{true, 2, false})),
            (Lines{"close 1 primary_replaced", "status"}));
  EXPECT_EQ(other.primary().relay_id(), 2u);
  EXPECT_FALSE(other.find_backup(1));
  EXPECT_FALSE(other.plan().secondary);
  EXPECT_EQ(other.last_switch(), t0 + 10s);
  EXPECT_EQ(other.renewal_due_ms(), 4000u);
}

TEST_F(Supervisor, APromotionTheRouterDeclinedOrAnsweredWithAnotherRelayChangesNothing) {
  const RelayScore scores[] = {score(1, 40), score(2, 30)};
  (void)core.on_evaluation_tick(t0, scores);
  ASSERT_EQ(core.on_evaluation_tick(t0 + 10s, scores).size(), 1u);
  EXPECT_TRUE(core.on_promotion(t0 + 10s, 1000, PromotionOutcome{true, 3, false}).empty());
  EXPECT_EQ(core.primary().relay_id(), 1u);
  EXPECT_TRUE(core.on_promotion(t0 + 10s, 1000, PromotionOutcome{true, 2, false}).empty()) << "nothing was asked";
}

TEST_F(Supervisor, AClosedPrimaryWithAnOpenSameEgressSecondaryFailsOverInAnEmergency) {
  core.note_path_open(1, false);
  const RelayScore scores[] = {score(1, 40), score(2, 80)};
  EXPECT_EQ(lines(core.on_evaluation_tick(t0, scores)), Lines{"promote 2 emergency gain 0 margin 0"});
  EXPECT_EQ(lines(core.on_promotion(t0, 1000, PromotionOutcome{true, 2, false})),
            (Lines{"close 1 primary_failover", "status"}));
}

TEST_F(Supervisor, NoSameEgressSecondaryNoPromotion) {
  SessionSupervisor s = make();
  s.note_path_open(2, false);
  const RelayScore scores[] = {score(1, 40), score(2, 10)};
  EXPECT_TRUE(s.on_evaluation_tick(t0, scores).empty());
  EXPECT_TRUE(s.on_evaluation_tick(t0 + 10s, scores).empty());
}

TEST_F(Supervisor, MovesToAStandbyThatQualifiedInTwoRounds) {
  const RelayScore scores[] = {score(1, 40), score(2, 45), score(3, 30)};
  EXPECT_TRUE(core.on_round_end(t0, scores).empty());
  EXPECT_EQ(lines(core.on_round_end(t0 + 30s, scores)), Lines{"standby 3"});
  EXPECT_EQ(lines(core.on_standby_switch(t0 + 30s, 2000, true)), (Lines{"close 1 primary_replaced", "status"}));
  EXPECT_EQ(core.primary().relay_id(), 3u);
  EXPECT_FALSE(core.plan().standby);
  EXPECT_TRUE(core.standby_upgrade_pending());
  EXPECT_EQ(core.renewal_due_ms(), 5000u);
  EXPECT_EQ(core.switch_state().hold_down, 15s);
}

TEST_F(Supervisor, NewDestinationsAskForARenewalAtMostOncePerFiveSeconds) {
  const Prefix24 fresh{198, 51, 100};
  const std::vector<Prefix24> seen = {fresh};
  EXPECT_EQ(lines(core.on_destinations(t0, seen, {}, false)), Lines{"renew s-1 primary 0 egress 0 token tok"})
      << "without flows the request names no primary";
  EXPECT_TRUE(core.on_renewal_failed(2000, "down").empty()) << "a failed destination renewal ends nothing";
  EXPECT_FALSE(core.renewal().scheduled());
  EXPECT_TRUE(core.on_destinations(t0 + 4999ms, seen, {}, true).empty()) << "inside 5 s of the last one";
  EXPECT_EQ(lines(core.on_destinations(t0 + 5s, seen, {}, true)), Lines{"renew s-1 primary 1 egress 70 token tok"});

  control::SessionPlan renewed;
  renewed.primary = path(1, 70, "p2");
  renewed.standby = path(3, 80, "s2");
  renewed.valid_until_ms = kValid + 1000;
  renewed.probe_targets = {
      {SocketAddress::v4(203, 0, 113, 1, 7), routing::ProbeMethod::udp_echo, SocketAddress::v4(203, 0, 113, 9, 27015)}};
  ASSERT_EQ(lines(core.on_renewal_reply(3000, renewed, true)), Lines{"push 1 p2 primary"});
  EXPECT_EQ(lines(core.on_primary_push(3000, true)),
            (Lines{"push 3 s2", "egress 1 0:70", "egress 3 0:80", "sync 0", "status"}));
  EXPECT_EQ(core.plan().valid_until_ms, kValid + 1000);
  EXPECT_EQ(core.known_prefixes(), (std::set<Prefix24>{fresh, Prefix24{203, 0, 113}}))
      << "the destinations asked about and the plan's probe destinations";
  EXPECT_TRUE(core.on_destinations(t0 + 20s, seen, {}, true).empty()) << "nothing new any more";
}

TEST_F(Supervisor, ADestinationRenewalThatMovesThePrimaryEndsTheSessionOnlyWhileNoFlowIsBound) {
  const std::vector<Prefix24> seen = {Prefix24{198, 51, 100}};
  control::SessionPlan moved;
  moved.primary = path(9, 90, "other");
  moved.secondary = path(1, 70, "ours");
  struct Case {
    const char* what;
    control::SessionPlan renewed;
    bool flows;
    Lines reply;
    std::optional<bool> push;  // the push's answer when one is asked for
    Lines after;
  };
  control::SessionPlan without = moved;
  without.secondary.reset();
  const Case cases[] = {
      {"no bound flow",
       moved,
       false,
       Lines{"close 1 re-plan", "close 2 re-plan", "close 3 re-plan", "end destination_replan"},
       std::nullopt,
       {}},
      {"bound flows keep the primary", moved, true, Lines{"push 1 ours primary"}, true,
       Lines{"egress 1 0:70", "sync 0", "status"}},
      {"primary not in the plan", without, true, {}, std::nullopt, {}},
      {"push refused", moved, true, Lines{"push 1 ours primary"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionSupervisor s = make();
    ASSERT_EQ(s.on_destinations(t0, seen, {}, c.flows).size(), 1u);
    EXPECT_EQ(lines(s.on_renewal_reply(1000, c.renewed, c.flows)), c.reply);
    if (c.push) {
      EXPECT_EQ(lines(s.on_primary_push(1000, *c.push)), c.after);
    }
    const bool applied = c.push == true;
    EXPECT_EQ(s.known_prefixes().contains(seen[0]), applied);
    EXPECT_FALSE(s.renewal().scheduled()) << "no retry is scheduled for a destination renewal";
  }
}

TEST_F(Supervisor, ASecondaryInterfaceChangeMovesTheSecondaryOntoIt) {
  const PathInterface eth{"eth0", 1, 2, domain::InterfaceMedium::Ethernet},
      wlan{"wlan0", 2, 5, domain::InterfaceMedium::WiFi}, wlan1{"wlan1", 3, 6, domain::InterfaceMedium::WiFi};
  core.set_session_interfaces(eth, wlan);
  EXPECT_TRUE(core.on_secondary_interface(wlan, {}).empty()) << "the secondary already runs there";
  EXPECT_EQ(lines(core.on_secondary_interface(wlan1, {})),
            (Lines{"clear slot 1", "close 2 secondary_rebind", "admit 2 role 1 on wlan1 retrying after 25 ms"}));
  core.set_status_reason("secondary_connect_failed");
  EXPECT_EQ(lines(core.on_admitted(1, wlan1)), Lines{"status"});
  ASSERT_TRUE(core.find_backup(2));
  EXPECT_EQ(core.find_backup(2)->interface, wlan1);
  EXPECT_FALSE(core.status_reason()) << "the secondary runs where it should";
}

TEST_F(Supervisor, ASecondaryThatCannotJoinTheNewInterfaceAsksThePlanThenFallsBackToThePrimaryInterface) {
  log::CaptureSink capture;
  const PathInterface eth{"eth0", 1, 2, domain::InterfaceMedium::Ethernet},
      wlan{"wlan0", 2, 5, domain::InterfaceMedium::WiFi}, lte{"wwan0", 4, 7, domain::InterfaceMedium::Cellular5G};
  core.set_session_interfaces(eth, wlan);
  ASSERT_EQ(core.on_secondary_interface(lte, {}).size(), 3u);
  EXPECT_EQ(lines(core.on_admitted(1, std::nullopt)), Lines{"renew s-1 primary 1 egress 70 token tok"});
  control::SessionPlan renewed;
  renewed.session_token = "tok-new";
  renewed.secondary = path(5, 70, "g5");
  EXPECT_EQ(lines(core.on_renewal_reply(2, renewed, false)), Lines{"admit 5 role 1 on wwan0"});
  EXPECT_EQ(core.plan().session_token, "tok-new");
  EXPECT_EQ(lines(core.on_admitted(3, std::nullopt)), Lines{"admit 5 role 1 on eth0 retrying"});
  EXPECT_EQ(core.status_reason(), "secondary_connect_failed");
  const auto warned = capture.find("hot-plug secondary interface connect failed; falling back to primary interface");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("iface"), "wwan0");
  EXPECT_EQ(lines(core.on_admitted(4, eth)), Lines{"status"});
  ASSERT_TRUE(core.find_backup(5));
  EXPECT_EQ(core.find_backup(5)->interface, eth);
  EXPECT_EQ(core.status_reason(), "secondary_connect_failed") << "kept while the secondary runs on the fallback";
}

TEST_F(Supervisor, AVanishedSecondaryInterfaceMovesTheSecondaryBackToThePrimaryInterface) {
  const PathInterface eth{"eth0", 1, 2, domain::InterfaceMedium::Ethernet},
      wlan{"wlan0", 2, 5, domain::InterfaceMedium::WiFi};
  core.set_session_interfaces(eth, wlan);
  core.set_status_reason("secondary_connect_failed");
  EXPECT_EQ(lines(core.on_secondary_interface(std::nullopt, {})),
            (Lines{"clear slot 1", "close 2 secondary_rebind", "admit 2 role 1 on eth0 retrying after 25 ms"}));
  ASSERT_EQ(core.on_admitted(1, std::nullopt).size(), 1u);
  EXPECT_EQ(lines(core.on_renewal_failed(2, "down")), Lines{"status"})
      << "nothing left to try: the primary interface was the target";
  EXPECT_FALSE(core.status_reason());
  EXPECT_FALSE(core.find_backup(2));
  EXPECT_FALSE(core.renewal().scheduled()) << "this renewal's failure schedules no retry";
}

TEST_F(Supervisor, WithoutAStandbyNoRoundDecisionIsTaken) {
  SessionSupervisor s = make(false);
  const RelayScore scores[] = {score(1, 40), score(2, 10)};
  EXPECT_TRUE(s.on_round_end(t0, scores).empty());
  EXPECT_TRUE(s.on_round_end(t0 + 30s, scores).empty());
  EXPECT_FALSE(s.switch_state().pending);
}

}  // namespace
}  // namespace tervik::supervision
