#include "supervision/relay_estimate.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tervik::supervision {
namespace {

routing::EgressRelayMeta meta(std::uint32_t id, std::string region = "eu", float tier_cost = 1) {
  routing::EgressRelayMeta m;
  m.relay_id = id;
  m.region = std::move(region);
  m.continent = "Europe";
  m.tier_cost_ms = tier_cost;
  return m;
}

routing::DcEgressScore score(std::uint32_t egress, float p50) {
  routing::DcEgressScore s;
  s.egress_id = egress;
  s.p50_ms = p50;
  s.p90_ms = p50;
  s.confidence = 1;
  return s;
}

std::shared_ptr<const routing::ActiveRoutingState> state_of(routing::RoutingTable table) {
  return routing::build_prefix_classifier(std::move(table), {});
}

FirstLegLookup no_memory() {
  return [](std::uint32_t) { return std::optional<double>(); };
}

// Relays 1, 5, 6, 7, 8 exit directly; the datacenter's stored scores are 7, 8, 6, 5 (5 cheapest but fourth);
// 1 and 4 reach 7 and 8 by transit, 2 reaches 5 (not among the three exits taken), 6 lists itself.
routing::RoutingTable transit_table() {
  routing::RoutingTable t;
  for (std::uint32_t id : {1u, 5u, 6u, 7u, 8u}) t.egress_meta[id] = meta(id);
  t.dc_egress["dc1"] = {score(7, 10), score(8, 20), score(6, 40), score(5, 5)};
  t.transit = {{1, 7, 2}, {2, 5, 1}, {4, 8, 1}, {6, 6, 0}};
  return t;
}

TEST(RelayEstimate, DirectExitsPriceTheRememberedFirstLegOrTwentyFiveMs) {
  routing::RoutingTable t;
  for (std::uint32_t id : {1u, 2u, 3u}) t.egress_meta[id] = meta(id);
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  RelayEwmaTable memory;
  ASSERT_FALSE(memory.record_relay_rtt(2, "wlan0", 5.0, kNow - 1000));
  ASSERT_FALSE(memory.record_relay_rtt(3, "eth0", 1.0, kNow - 1000)) << "another interface's memory";
  ASSERT_FALSE(memory.record_relay_rtt(1, "wlan0", 2.0, kNow - RelayEwmaTable::kFreshForMs - 1)) << "stale";
  const FirstLegLookup remembered = remembered_first_legs(memory, "wlan0", kNow);
  // No datacenter: unknown egress 35 ms, no confidence 15 ms, tier 1 ms.
  const auto ranked = estimate_relay_for_destination(std::nullopt, *state_of(t), remembered, ipc::ExitScope{}, 16);
  EXPECT_EQ(ranked, (std::vector<RelayRank>{{2, 56.0}, {1, 76.0}, {3, 76.0}}));
}

TEST(RelayEstimate, TransitIngressesReachTheFirstThreeAdmittedExits) {
  const auto state = state_of(transit_table());
  struct Row {
    const char* why;
    std::optional<std::string_view> dc;
    ipc::ExitScope scope;
    std::vector<RelayRank> expected;
  };
  const Row rows[] = {
      {"relay 1 takes the cheaper of direct and transit; 2 reaches only the fourth exit",
       "dc1",
       ipc::ExitScope{},
       {{5, 31.0}, {7, 36.0}, {1, 38.0}, {8, 46.0}, {4, 47.0}, {6, 66.0}}},
      {"without a datacenter only direct exits",
       std::nullopt,
       ipc::ExitScope{},
       {{1, 76.0}, {5, 76.0}, {6, 76.0}, {7, 76.0}, {8, 76.0}}},
      {"a fixed exit admits one direct exit and the transits into it",
       "dc1",
       ipc::ExitScope::fixed_pop(7),
       {{7, 36.0}, {1, 38.0}}},
      {"an unknown datacenter prices like none",
       "dc9",
       ipc::ExitScope{},
       {{1, 76.0}, {5, 76.0}, {6, 76.0}, {7, 76.0}, {8, 76.0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(estimate_relay_for_destination(r.dc, *state, no_memory(), r.scope, 16), r.expected);
  }
}

TEST(RelayEstimate, RegionScopeIgnoresCaseAndAdmitsNothingWithoutMetadata) {
  routing::RoutingTable t;
  t.egress_meta[1] = meta(1, "sa");
  t.egress_meta[2] = meta(2, "Sa");
  t.egress_meta[3] = meta(3, "SA");
  t.egress_meta[4] = meta(4, "eu");
  t.dc_egress["dc1"] = {score(9, 1)};  // an exit the table has no metadata for
  t.transit = {{4, 9, 1}};
  const auto ranked =
      estimate_relay_for_destination("dc1", *state_of(t), no_memory(), ipc::ExitScope::region("SA"), 16);
  std::vector<std::uint32_t> ids;
  for (const RelayRank& r : ranked) ids.push_back(r.relay_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(RelayEstimate, ResultIsCutToTheWantedCountOfAtMostSixteen) {
  routing::RoutingTable t;
  for (std::uint32_t id = 1; id <= 40; ++id) t.egress_meta[id] = meta(id);
  const FirstLegLookup by_id = [](std::uint32_t id) { return std::optional<double>(100.0 - id); };
  const auto state = state_of(t);
  struct Row {
    std::size_t wanted;
    std::size_t size;
  };
  for (const Row r : {Row{0, 1}, Row{1, 1}, Row{16, 16}, Row{40, 16}}) {
    SCOPED_TRACE(r.wanted);
    const auto ranked = estimate_relay_for_destination(std::nullopt, *state, by_id, ipc::ExitScope{}, r.wanted);
    ASSERT_EQ(ranked.size(), r.size);
    for (std::size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(ranked[i].relay_id, 40 - i) << "cheapest first";
  }
  EXPECT_TRUE(
      estimate_relay_for_destination("dc1", routing::ActiveRoutingState{}, by_id, ipc::ExitScope{}, 16).empty());
}

}  // namespace
}  // namespace tervik::supervision
