// The explore relay weighed against the primary for the primary's egress, row by row from a base case where the
// explore relay wins by 5 ms over Ethernet (margin 3 ms).
#include "supervision/out_of_plan.hpp"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace tervik::supervision {
namespace {

constexpr std::uint32_t kExplore = 7, kPrimary = 1, kEgress = 9, kBackup = 2;
constexpr std::uint64_t kNow = 1'700'000'000'000;

struct Fixture {
  routing::TransitMap transit{{routing::RelayPair{kExplore, kEgress}, 5.0f},
                              {routing::RelayPair{kPrimary, kEgress}, 10.0f}};
  std::vector<std::uint32_t> admitted{kBackup};
  std::vector<routing::FirstLegSample> legs{
      {kNow - 1000, kPrimary, 30'000, 8}};  // 30 + 10 transit = 40 ms to the egress
  RelaySwitchController decision{domain::InterfaceMedium::Ethernet};
  OutOfPlanInputs in;
  Fixture() {
    in.explore_id = kExplore;
    in.primary_id = kPrimary;
    in.primary_egress_id = kEgress;
    in.admitted_ids = admitted;
    in.transit = &transit;
    in.first_legs = legs;
    in.remembered_explore_ms = 30.0;  // + 5 transit = 35 ms: a 5 ms gain
    in.explore_open = true;
    in.decision = &decision;
    in.now_ms = kNow;
  }
};

TEST(OutOfPlanCandidate, WinsWithAGainOfAtLeastTheSwitchMarginAndIsAddedToTheFirstLegsOnce) {
  struct Row {
    const char* why;
    std::function<void(Fixture&)> change;
    std::optional<double> gain;  // none: no candidate
    bool added = true;
  };
  const Row rows[] = {
      {"base case", [](Fixture&) {}, 5.0},
      {"gain of exactly the margin", [](Fixture& f) { f.in.remembered_explore_ms = 32.0; }, 3.0},
      {"gain just under the margin", [](Fixture& f) { f.in.remembered_explore_ms = 32.5; }, std::nullopt},
      {"already among the first legs: not added twice",
       [](Fixture& f) {
         f.legs.push_back({kNow - 5, kExplore, 1, 1});
         f.in.first_legs = f.legs;
       },
       5.0, false},
      {"the explore relay is the primary", [](Fixture& f) { f.in.explore_id = kPrimary; }, std::nullopt},
      {"the explore relay is a backup path", [](Fixture& f) { f.in.explore_id = kBackup; }, std::nullopt},
      {"no transit to the egress",
       [](Fixture& f) {
         f.transit.erase(routing::RelayPair{kExplore, kEgress});
       },
       std::nullopt},
      {"the explore relay is the egress: no transit needed",
       [](Fixture& f) {
         f.in.explore_id = kEgress;
         f.transit.erase(routing::RelayPair{kExplore, kEgress});
       },
       10.0},
      {"the primary's own transit unknown counts as none",
       [](Fixture& f) {
         f.transit.erase(routing::RelayPair{kPrimary, kEgress});
       },
       std::nullopt},
      {"no first leg of the primary", [](Fixture& f) { f.in.first_legs = {}; }, std::nullopt},
      {"no memory: the round median",
       [](Fixture& f) {
         f.in.remembered_explore_ms.reset();
         f.in.explore_round_median_ms = 28.0;
       },
       7.0},
      {"no latency of the explore relay", [](Fixture& f) { f.in.remembered_explore_ms.reset(); }, std::nullopt},
      {"the explore connection closed", [](Fixture& f) { f.in.explore_open = false; }, std::nullopt},
      {"the switch decision is on hold", [](Fixture& f) { f.decision.suspended = true; }, std::nullopt},
      {"a jittery session's margin of 3 + 2 x 1 = 5", [](Fixture& f) { f.decision.spread_average_ms = 1.0; }, 5.0},
      {"wider still: 3 + 2 x 1.5 = 6", [](Fixture& f) { f.decision.spread_average_ms = 1.5; }, std::nullopt},
      {"the margin grown by past switches: 3 + 2.5", [](Fixture& f) { f.decision.extra_margin_ms = 2.5; },
       std::nullopt},
      {"a Wi-Fi session's base of 7 ms", [](Fixture& f) { f.decision.medium = domain::InterfaceMedium::WiFi; },
       std::nullopt},
      {"no routing state", [](Fixture& f) { f.in.transit = nullptr; }, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Fixture f;
    r.change(f);
    const auto c = weigh_out_of_plan_candidate(f.in);
    if (r.gain) {
      ASSERT_TRUE(c);
      EXPECT_DOUBLE_EQ(c->gain_ms, *r.gain);
      EXPECT_EQ(c->relay_id, f.in.explore_id);
      EXPECT_EQ(c->egress_id, kEgress);
      EXPECT_EQ(c->first_leg.has_value(), r.added);
    } else {
      EXPECT_FALSE(c);
    }
  }
}

TEST(OutOfPlanCandidate, TheAddedFirstLegCarriesTheExploreLatencyInMicrosecondsAndIsLogged) {
  log::CaptureSink capture;
  log::set_filter(*log::Filter::parse("info,tervik_svc::supervision=debug"));
  Fixture f;
  f.in.remembered_explore_ms = 30.0004;
  const auto c = weigh_out_of_plan_candidate(f.in);
  log::set_filter(log::Filter(log::Level::info));
  ASSERT_TRUE(c && c->first_leg);
  EXPECT_EQ(*c->first_leg, (routing::FirstLegSample{kNow, kExplore, 30'000, 4}));
  const auto logged = capture.find("out-of-plan same-egress ingress candidate beats primary");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->field("best_id"), "7");
  EXPECT_EQ(logged->field("egress"), "9");
}

}  // namespace
}  // namespace tervik::supervision
