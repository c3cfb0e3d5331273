#include "supervision/relay_cost.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tervik::supervision {
namespace {

routing::EgressRelayMeta meta(std::uint32_t id, std::string region, std::string continent,
                              routing::RelayTier::Kind kind = routing::RelayTier::Kind::on_net, float tier_cost = 0,
                              float min_gain = 0, float load = 0) {
  routing::EgressRelayMeta m;
  m.relay_id = id;
  m.region = std::move(region);
  m.continent = std::move(continent);
  m.tier = routing::RelayTier{kind, min_gain};
  m.tier_cost_ms = tier_cost;
  m.load_penalty_ms = load;
  return m;
}

routing::DcEgressScore score(std::uint32_t egress, float p50, float p90, float loss, float confidence) {
  return routing::DcEgressScore{egress, p50, p90, loss, 0, confidence};
}

TEST(RelayCost, CostTermsOfOneCandidate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  routing::ActiveRoutingState st;
  st.table.dc_egress["dc1"] = {score(1, 40, 30, 2, 0.5f), score(2, 10, 20, 250, 3), score(3, 10, 20, -5, -1),
                               score(4, nan, 30, 0, 1),   score(5, 20, nan, 0, 1),  score(2, 0, 0, 0, 1)};
  st.transit[routing::RelayPair{9, 1}] = 4.5f;
  st.table.egress_meta[6] = meta(6, "BR", "SA", routing::RelayTier::Kind::overflow, 0);
  st.table.egress_meta[7] = meta(7, "BR", "SA", routing::RelayTier::Kind::overflow, 5, 0, 1.25f);
  st.table.egress_meta[8] = meta(8, "BR", "SA", routing::RelayTier::Kind::standard, 0);
  const auto* scores = &st.table.dc_egress["dc1"];
  struct Row {
    RelayCandidate c;
    bool with_scores;
    double cost;
    const char* why;
  };
  const Row rows[] = {
      {{3.0, 10, 10, 0}, false, 3.0 + 35.0 + 15.0, "single relay, no dc, no metadata"},
      {{3.0, 9, 10, 0}, false, 3.0 + 45.0 + 35.0 + 15.0, "unknown transit pair costs 45"},
      {{3.0, 9, 1, 0}, true, 3.0 + 4.5 + 70.0 + 7.5, "p90 below p50 raised to p50; loss 2; confidence 0.5"},
      {{0.0, 2, 2, 0}, true, 1500.0 + 15.0 + 10.0, "loss 250 clamps to 100, confidence 3 to 1, first score wins"},
      {{0.0, 3, 3, 0}, true, 15.0 + 10.0 + 15.0, "negative loss counts 0, negative confidence 0"},
      {{0.0, 4, 4, 0}, true, 45.0, "missing p50: p50 0, p90 30, spread 30"},
      {{0.0, 5, 5, 0}, true, 20.0, "missing p90 counts as p50"},
      {{0.0, 6, 6, 0}, false, 35.0 + 8.0 + 15.0, "overflow tier without its own cost costs 8"},
      {{0.0, 7, 7, 0}, false, 35.0 + 5.0 + 1.25 + 15.0, "own tier cost 5 and a load penalty"},
      {{0.0, 8, 8, 0}, false, 35.0 + 2.0 + 15.0, "standard tier costs 2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_DOUBLE_EQ(relay_candidate_cost(st, r.with_scores ? scores : nullptr, r.c), r.cost);
  }
}

TEST(RelayCost, EstimateChoosesWithinScopeAndGates) {
  routing::ActiveRoutingState st;
  st.table.egress_meta[1] =
      meta(1, "sa-east-1", "SOUTH_AMERICA", routing::RelayTier::Kind::exclude_if_not_better, 0, 10);
  st.table.egress_meta[2] = meta(2, "eu-central-1", "EUROPE");
  st.table.egress_meta[3] = meta(3, "us-east-1", "NORTH_AMERICA", routing::RelayTier::Kind::exclude_if_not_better, 0,
                                 std::numeric_limits<float>::infinity());
  // Plain costs (no dc): first leg + 35 + 15 (+ tier 0 for these kinds).
  auto cand = [](double leg, std::uint32_t egress, std::uint8_t tag) {
    return RelayCandidate{leg, egress, egress, tag};
  };
  struct Row {
    std::vector<RelayCandidate> cs;
    ipc::ExitScope scope;
    std::uint32_t egress;
    bool fallback;
    const char* why;
  };
  const Row rows[] = {
      {{cand(0, 2, 0), cand(-20, 1, 1)},
       ipc::ExitScope::automatic(),
       1,
       false,
       "gated 30 + gain 10 <= ordinary 50: wins"},
      {{cand(-20.1, 2, 0), cand(-20, 1, 1)},
       ipc::ExitScope::automatic(),
       2,
       false,
       "gated 30 + 10 > ordinary 29.9: loses"},
      {{cand(0, 1, 0)}, ipc::ExitScope::automatic(), 1, false, "gated alone wins on its cost"},
      {{cand(0, 3, 0), cand(5, 2, 1)},
       ipc::ExitScope::automatic(),
       3,
       false,
       "infinite min gain is an ordinary candidate"},
      {{cand(0, 2, 0), cand(0, 2, 1)}, ipc::ExitScope::automatic(), 2, false, "equal cost keeps the earlier"},
      {{cand(0, 2, 0), cand(50, 3, 1)},
       ipc::ExitScope::continent("north_america"),
       3,
       false,
       "continent matched ignoring case"},
      {{cand(0, 2, 0), cand(50, 9, 1)},
       ipc::ExitScope::continent("north_america"),
       2,
       true,
       "nothing in scope: cheapest of all, fallback"},
      {{cand(0, 2, 0), cand(50, 1, 1)}, ipc::ExitScope::region("BR"), 1, false, "region alias sa-east-1 is BR"},
      {{cand(0, 2, 0), cand(50, 9, 1)}, ipc::ExitScope::fixed_pop(9), 9, false, "fixed pop needs no metadata"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const auto e = estimate_best_relay(st, std::nullopt, r.cs, r.scope);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->egress_relay_id, r.egress);
    EXPECT_EQ(e->scope_fallback, r.fallback);
  }
  // The winner carries its cost without the gain, its tag and a copy of the datacenter id.
  const RelayCandidate two[] = {cand(0, 2, 7), cand(-20, 1, 9)};
  const auto e = estimate_best_relay(st, std::string_view("dc-x"), two, ipc::ExitScope::automatic());
  ASSERT_TRUE(e.has_value());
  EXPECT_DOUBLE_EQ(e->cost_ms, 30.0);
  EXPECT_EQ(e->tag, 9);
  EXPECT_EQ(e->dc_id, std::optional<std::string>("dc-x"));
  EXPECT_FALSE(estimate_best_relay(st, std::nullopt, {}, ipc::ExitScope::automatic()).has_value());
}

TEST(RelayCost, RegionNames) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"sa-east-1", "BR", true}, {"br-sp", "BR", true},    {"us-east-1", "US", true}, {"sa-east-2", "BR", false},
      {"uk", "GB", true},        {"uk-lon", "GB", true},   {"", "global", true},      {"  ", "GLOBAL", true},
      {"global", "BR", false},   {"xx-abc", "XX", false},  {"EU-WEST-3", "fr", true}, {"af-south-1", "ZA", true},
      {"Mars", "mars", true},    {"b1-east", "B1", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("{} vs {}", r.a, r.b));
    EXPECT_EQ(same_region(r.a, r.b), r.same);
  }
  EXPECT_EQ(canonical_region_code(" eu-central "), "DE");
  EXPECT_EQ(canonical_region_code("xx-abc"), "XX-ABC");
}

}  // namespace
}  // namespace tervik::supervision
