// The switch rule over rounds: thresholds by medium and spread, two confirmations, the loss guard, the growing
// hold-down, the suspension while every path degrades together, and the immediate replacement of a dead primary.
#include "supervision/relay_switch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;

RelayScore score(std::uint32_t relay, double cost, double p50 = 10, double spread = 0, double loss = 0,
                 bool usable = true) {
  return RelayScore{cost, p50, spread, loss, relay, usable};
}

const MonoTime t0{1h};

RelaySwitchDecision round(RelaySwitchController& c, double primary_cost, std::optional<RelayScore> standby,
                          MonoTime at) {
  return decide_relay_switch(c, score(1, primary_cost), standby, {}, at);
}

TEST(RelaySwitch, EthernetNeedsThreeMillisecondsInTwoRoundsInARow) {
  RelaySwitchController c(domain::InterfaceMedium::Ethernet);
  EXPECT_EQ(round(c, 40, score(2, 37.1), t0), RelaySwitchDecision{SwitchStay{}}) << "2.9 ms is noise";
  EXPECT_EQ(round(c, 40, score(2, 37.1), t0 + 30s), RelaySwitchDecision{SwitchStay{}});
  EXPECT_EQ(round(c, 40, score(2, 37), t0 + 60s), RelaySwitchDecision{SwitchStay{}}) << "first qualifying round";
  EXPECT_EQ(c.pending, 2u);
  EXPECT_EQ(round(c, 40, score(2, 37), t0 + 90s), (RelaySwitchDecision{SwitchTo{2, 3.0, 3.0}}));
  EXPECT_EQ(c.last_switch, t0 + 90s);
  EXPECT_EQ(c.extra_margin_ms, 3.0);
  EXPECT_FALSE(c.pending);
}

TEST(RelaySwitch, ARoundThatFallsShortStartsTheConfirmationOver) {
  RelaySwitchController c(domain::InterfaceMedium::Ethernet);
  EXPECT_EQ(round(c, 40, score(2, 30), t0), RelaySwitchDecision{SwitchStay{}});
  EXPECT_EQ(round(c, 40, score(2, 39), t0 + 30s), RelaySwitchDecision{SwitchStay{}});
  EXPECT_EQ(round(c, 40, score(2, 30), t0 + 60s), RelaySwitchDecision{SwitchStay{}});
  EXPECT_TRUE(std::holds_alternative<SwitchTo>(round(c, 40, score(2, 30), t0 + 90s)));
}

TEST(RelaySwitch, ThresholdGrowsWithSpreadAndExtraMarginUpToTwentyFive) {
  struct Case {
    double spread;
    double gain;
    std::optional<double> threshold;  // none: no switch
  };
  const Case cases[] = {{4, 21, 21.0}, {4, 20.9, std::nullopt}, {10, 25, 25.0}, {10, 24.9, std::nullopt}};
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("spread {} gain {}", k.spread, k.gain));
    RelaySwitchController c(domain::InterfaceMedium::WiFi);
    c.spread_average_ms = k.spread;
    c.extra_margin_ms = 6;
    const double primary = 60;
    const auto p = score(1, primary, 10, k.spread), s = score(2, primary - k.gain, 10, k.spread);
    (void)decide_relay_switch(c, p, s, {}, t0);
    const auto d = decide_relay_switch(c, p, s, {}, t0 + 30s);
    if (k.threshold) {
      ASSERT_TRUE(std::holds_alternative<SwitchTo>(d));
      EXPECT_DOUBLE_EQ(std::get<SwitchTo>(d).threshold_ms, *k.threshold);
    } else {
      EXPECT_EQ(d, RelaySwitchDecision{SwitchStay{}});
    }
  }
}

TEST(RelaySwitch, ABetterStandbyThatLosesMoreIsNotTaken) {
  RelaySwitchController c(domain::InterfaceMedium::Ethernet);
  const auto lossy = score(2, 30, 10, 0, 0.6);
  const auto slightly = score(2, 30, 10, 0, 0.5);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(decide_relay_switch(c, score(1, 40), lossy, {}, t0 + i * 30s), RelaySwitchDecision{SwitchStay{}});
  (void)decide_relay_switch(c, score(1, 40), slightly, {}, t0 + 90s);
  EXPECT_TRUE(std::holds_alternative<SwitchTo>(decide_relay_switch(c, score(1, 40), slightly, {}, t0 + 120s)));
}

TEST(RelaySwitch, HoldDownGrowsWhileSwitchesFollowEachOtherAndResetsAfterAQuietSpell) {
  RelaySwitchController c(domain::InterfaceMedium::Ethernet);
  std::uint32_t next = 2;
  // Two rounds one second apart ending in a switch at `at`; the candidate is a new relay each time.
  auto switch_at = [&](MonoTime at) {
    const auto s = score(next, 10);
    const auto first = round(c, 40, s, at - 1s);
    const auto second = round(c, 40, s, at);
    ++next;
    return std::holds_alternative<SwitchStay>(first) && std::holds_alternative<SwitchTo>(second);
  };
  ASSERT_TRUE(switch_at(t0));
  EXPECT_EQ(c.hold_down, 15s);
  ASSERT_TRUE(switch_at(t0 + 50s));
  EXPECT_EQ(c.hold_down, 30s);
  // Inside the 30 s hold-down nothing qualifies, however good.
  EXPECT_EQ(round(c, 40, score(next, 10), t0 + 70s), RelaySwitchDecision{SwitchStay{}});
  EXPECT_EQ(round(c, 40, score(next, 10), t0 + 79s), RelaySwitchDecision{SwitchStay{}});
  EXPECT_FALSE(c.pending);
  ASSERT_TRUE(switch_at(t0 + 81s));
  EXPECT_EQ(c.hold_down, 60s);
  ASSERT_TRUE(switch_at(t0 + 142s));
  EXPECT_EQ(c.hold_down, 120s);
  ASSERT_TRUE(switch_at(t0 + 263s)) << "a switch 121 s later is past the quiet spell";
  EXPECT_EQ(c.hold_down, 15s);
  EXPECT_EQ(c.extra_margin_ms, 3.0) << "margin reset to 0 by the quiet spell, then one switch's growth";
}

TEST(RelaySwitch, EveryPathDegradedTogetherHoldsUntilTwoCalmRounds) {
  RelaySwitchController c(domain::InterfaceMedium::Ethernet);
  auto both = [&](double p50, MonoTime at) {
    return decide_relay_switch(c, score(1, 40, p50), score(2, 20, p50), {}, at);
  };
  EXPECT_EQ(both(10, t0), RelaySwitchDecision{SwitchStay{}});  // minima learnt, standby pending
  EXPECT_EQ(both(30, t0 + 30s), RelaySwitchDecision{SwitchHold{}}) << "both 20 ms above their minimum";
  EXPECT_FALSE(c.pending);
  EXPECT_EQ(both(10, t0 + 60s), RelaySwitchDecision{SwitchHold{}}) << "one calm round";
  EXPECT_EQ(both(26, t0 + 90s), RelaySwitchDecision{SwitchHold{}}) << "not calm: the count starts over";
  EXPECT_EQ(both(10, t0 + 120s), RelaySwitchDecision{SwitchHold{}});
  EXPECT_EQ(both(10, t0 + 150s), RelaySwitchDecision{SwitchStay{}}) << "second calm round resumes (and qualifies)";
  EXPECT_FALSE(c.suspended);
  EXPECT_TRUE(std::holds_alternative<SwitchTo>(both(10, t0 + 180s)));
}

TEST(RelaySwitch, ASinglePathIsSuspendedOnlyBySpread) {
  RelaySwitchController c(domain::InterfaceMedium::Ethernet);
  EXPECT_EQ(decide_relay_switch(c, score(1, 40, 10), std::nullopt, {}, t0), RelaySwitchDecision{SwitchStay{}});
  EXPECT_EQ(decide_relay_switch(c, score(1, 40, 50), std::nullopt, {}, t0 + 30s), RelaySwitchDecision{SwitchStay{}});
  EXPECT_EQ(decide_relay_switch(c, score(1, 40, 10, 15), std::nullopt, {}, t0 + 60s),
            RelaySwitchDecision{SwitchHold{}});
}

TEST(RelaySwitch, AnUnusablePrimaryIsReplacedAtOnceEvenDuringHoldDownOrSuspension) {
  RelaySwitchController c(domain::InterfaceMedium::Ethernet);
  c.suspended = true;
  c.last_switch = t0;
  c.hold_down = 120s;
  const auto dead = score(1, 40, 10, 0, 0, false);
  EXPECT_EQ(decide_relay_switch(c, dead, std::nullopt, {}, t0 + 1s), RelaySwitchDecision{SwitchStay{}});
  EXPECT_EQ(decide_relay_switch(c, dead, score(2, 80, 10, 0, 0, false), {}, t0 + 1s),
            RelaySwitchDecision{SwitchStay{}});
  EXPECT_EQ(decide_relay_switch(c, dead, score(2, 80), {}, t0 + 2s), (RelaySwitchDecision{SwitchReplace{2}}));
  EXPECT_EQ(c.last_switch, t0 + 2s);
}

TEST(RelaySwitch, TheSecondaryRuleIsTheSameRuleOverTheSharedController) {
  RelaySwitchController c(domain::InterfaceMedium::Cellular5G);
  const RelayScore others[] = {score(0, 35)};
  EXPECT_EQ(decide_primary_switch(c, score(1, 40), others, score(3, 30), t0), RelaySwitchDecision{SwitchStay{}});
  EXPECT_EQ(decide_primary_switch(c, score(1, 40), others, score(3, 30), t0 + 10s),
            (RelaySwitchDecision{SwitchTo{3, 10.0, 10.0}}));
  // The promotion counts against the hold-down of a standby switch.
  EXPECT_EQ(decide_relay_switch(c, score(3, 30), score(4, 5), {}, t0 + 20s), RelaySwitchDecision{SwitchStay{}});
}

}  // namespace
}  // namespace tervik::supervision
