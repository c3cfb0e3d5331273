#include <gtest/gtest.h>

#include <string>

#include "routing/dest_class.hpp"
#include "routing/state.hpp"

namespace tervik::routing {
namespace {

RoutingPrefixEntry entry(const char* cidr, const char* dc, PrefixSource source, bool sdr = false,
                         std::optional<std::uint64_t> expires = std::nullopt, float confidence = 0.9f) {
  return {*parse_ipv4_prefix(cidr), dc, source, sdr, confidence, expires};
}

std::shared_ptr<const ActiveRoutingState> state_of(std::vector<RoutingPrefixEntry> prefixes,
                                                   std::vector<TransitEntry> transit = {}) {
  RoutingTable t;
  t.prefixes = std::move(prefixes);
  t.transit = std::move(transit);
  return build_prefix_classifier(std::move(t), {});
}

struct Expect {
  std::uint32_t address;
  std::uint64_t now;
  domain::DestinationClass cls;
  std::optional<std::string> label;
  std::optional<int> prefix_len;
  std::optional<PrefixSource> source;
};

void check(const DestinationClassIndex& index, const Expect& e, std::uint16_t port = 27015) {
  SCOPED_TRACE(format_ipv4(e.address) + " at " + std::to_string(e.now));
  const auto c = classify_destination(index, e.address, port, e.now);
  EXPECT_EQ(c.destination_class, e.cls);
  EXPECT_EQ(c.label ? std::optional<std::string>(std::string(*c.label)) : std::nullopt, e.label);
  EXPECT_EQ(c.prefix_len ? std::optional<int>(*c.prefix_len) : std::nullopt, e.prefix_len);
  EXPECT_EQ(c.source, e.source);
}

constexpr auto kOfficial = PrefixSource::official_catalog;
constexpr auto kLearned = PrefixSource::learned;
constexpr auto kAsnGeo = PrefixSource::asn_geo;
using DC = domain::DestinationClass;

TEST(PrefixClassification, LongestLivePrefixWithExpiry) {
  const auto s = state_of({entry("10.0.0.0/8", "A", kOfficial), entry("10.1.0.0/16", "B", kOfficial, true, 5000)});
  const auto& idx = *s->classifier;
  const Expect rows[] = {
      {ipv4(10, 1, 2, 3), 0, DC::sdr_ping, "B", 16, kOfficial},
      {ipv4(10, 2, 0, 1), 0, DC::community, "A", 8, kOfficial},
      {ipv4(10, 1, 2, 3), 4999, DC::sdr_ping, "B", 16, kOfficial},  // one millisecond before expiry
      {ipv4(10, 1, 2, 3), 5000, DC::community, "A", 8, kOfficial},  // expired: falls back to /8
      {ipv4(11, 0, 0, 1), 0, DC::unknown, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) check(idx, r);
  const auto c = classify_with_routing_state(*s, ipv4(10, 2, 0, 1), 1, 0);
  EXPECT_FLOAT_EQ(c.confidence, 0.9f);
  EXPECT_EQ(classify_with_routing_state(*s, ipv4(11, 0, 0, 1), 1, 0).confidence, 0.0f);
}

TEST(PrefixClassification, EarlierTrieWinsOverDeeperLaterTrie) {
  const auto s = state_of({entry("10.1.0.0/16", "L", kLearned), entry("10.0.0.0/8", "A", kOfficial),
                           entry("10.1.2.0/24", "G", kAsnGeo, true), entry("20.0.0.0/8", "G2", kAsnGeo, true),
                           entry("30.0.0.0/8", "L2", kLearned, true)});
  const Expect rows[] = {
      {ipv4(10, 1, 2, 3), 0, DC::community, "A", 8, kOfficial},
      {ipv4(20, 1, 2, 3), 0, DC::unknown, "G2", 8, kAsnGeo},  // asn_geo is unknown whatever its SDR flag
      {ipv4(30, 0, 0, 1), 0, DC::sdr_ping, "L2", 8, kLearned},
  };
  for (const auto& r : rows) check(*s->classifier, r);
}

TEST(PrefixClassification, DefaultRouteLaterEntryWinsAndSourcesApart) {
  const auto s = state_of({entry("0.0.0.0/0", "ANY", kOfficial), entry("9.9.0.0/16", "X", kOfficial),
                           entry("9.9.0.0/16", "Y", kOfficial), entry("9.9.0.0/16", "Z", kLearned)});
  check(*s->classifier, {ipv4(200, 1, 1, 1), 0, DC::community, "ANY", 0, kOfficial});
  check(*s->classifier, {ipv4(9, 9, 9, 9), 0, DC::community, "Y", 16, kOfficial});
  EXPECT_EQ(s->classifier->tries[1].longest_live_match(ipv4(9, 9, 9, 9), 0)->value->dc_id, "Z");

  PrefixTrie trie;
  EXPECT_FALSE(insert_routing_prefix(trie, ipv4(10, 0, 0, 0), 8, {std::nullopt, "X", 1.0f, false}));
  // Bits beyond the length are ignored; the second insert lands on the same node and hands back the first.
  const auto old = insert_routing_prefix(trie, ipv4(10, 255, 0, 0), 8, {std::nullopt, "Y", 1.0f, false});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->dc_id, "X");
  EXPECT_EQ(trie.nodes().size(), 9u);
  const auto m = trie.deepest_value(ipv4(10, 1, 1, 1));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value->dc_id, "Y");
  const auto host = insert_routing_prefix(trie, ipv4(10, 0, 0, 1), 32, {std::nullopt, "H", 1.0f, false});
  EXPECT_FALSE(host);
  EXPECT_EQ(trie.longest_live_match(ipv4(10, 0, 0, 1), 0)->depth, 32);
  EXPECT_EQ(trie.longest_live_match(ipv4(10, 0, 0, 2), 0)->depth, 8);
}

TEST(RoutingState, TransitKnown) {
  const auto empty = state_of({});
  EXPECT_TRUE(is_transit_known(*empty, 5, 5));
  EXPECT_FALSE(is_transit_known(*empty, 5, 6));
  const auto s = state_of({}, {{5, 6, 3.0f}, {5, 6, 4.5f}});
  EXPECT_TRUE(is_transit_known(*s, 5, 6));
  EXPECT_FALSE(is_transit_known(*s, 6, 5));
  EXPECT_EQ(s->transit.at({5, 6}), 4.5f);  // a repeated pair keeps the later value
}

CommunityEndpoint endpoint(std::uint32_t address, std::uint16_t port, std::uint64_t from, std::uint64_t until,
                           std::uint8_t pct) {
  return {{address, port}, std::nullopt, "seen", from, until, pct};
}

TEST(DestinationClassIndex, CatalogSubnetsAndLabels) {
  const DatacenterSubnet subnets[] = {{ipv4(192, 0, 2, 0), 24, 1},
                                      {ipv4(198, 51, 100, 0), 24, 42},
                                      {ipv4(203, 0, 113, 0), 24, 1},
                                      {ipv4(203, 0, 113, 0), 24, 2}};
  const DatacenterLabelMap labels{{1, {"Valve SDR gru", true}}, {2, {"Other", false}}, {42, {"dc:42", false}}};
  const auto idx = build_destination_class_index(subnets, labels, {}, PrefixTrie{}, PrefixTrie{});
  check(*idx, {ipv4(192, 0, 2, 9), 0, DC::sdr_ping, "Valve SDR gru", 24, kOfficial});
  check(*idx, {ipv4(198, 51, 100, 1), 0, DC::community, "dc:42", 24, kOfficial});
  check(*idx, {ipv4(203, 0, 113, 1), 0, DC::community, "Other", 24, kOfficial});  // the later claim labels it
  EXPECT_EQ(classify_destination(*idx, ipv4(192, 0, 2, 9), 1, 0).confidence, 1.0f);

  const auto unlabeled = build_destination_class_index(subnets, {}, {}, PrefixTrie{}, PrefixTrie{});
  check(*unlabeled, {ipv4(192, 0, 2, 9), 0, DC::community, "dc:1", 24, kOfficial});
}

TEST(DestinationClassIndex, ExactEndpointWindowThenTries) {
  const DatacenterSubnet subnets[] = {{ipv4(203, 0, 113, 0), 24, 9}};
  const DatacenterLabelMap labels{{9, {"Valve fra", true}}};
  CommunityEndpointMap endpoints;
  endpoints[{ipv4(203, 0, 113, 5), 27015}] = endpoint(ipv4(203, 0, 113, 5), 27015, 1000, 2000, 50);
  endpoints[{ipv4(198, 51, 100, 7), 27015}] = endpoint(ipv4(198, 51, 100, 7), 27015, 100, 200, 80);
  PrefixTrie learned;
  insert_routing_prefix(learned, ipv4(198, 51, 0, 0), 16, {std::nullopt, "learned-dc", 0.4f, false});
  const auto idx = build_destination_class_index(subnets, labels, endpoints, std::move(learned), PrefixTrie{});

  struct Row {
    std::uint32_t address;
    std::uint16_t port;
    std::uint64_t now;
    DC cls;
    const char* label;
    int prefix_len;
    float confidence;
    PrefixSource source = PrefixSource::official_catalog;
  };
  const Row rows[] = {
      {ipv4(203, 0, 113, 5), 27015, 1999, DC::community, "Valve fra", 32, 0.5f},
      {ipv4(203, 0, 113, 5), 27015, 1000, DC::community, "Valve fra", 32, 0.5f},
      {ipv4(203, 0, 113, 5), 27015, 2000, DC::sdr_ping, "Valve fra", 24, 1.0f},  // outside the window
      {ipv4(203, 0, 113, 5), 27015, 999, DC::sdr_ping, "Valve fra", 24, 1.0f},
      {ipv4(203, 0, 113, 5), 27016, 1500, DC::sdr_ping, "Valve fra", 24, 1.0f},    // another port
      {ipv4(198, 51, 100, 7), 27015, 100, DC::community, "learned-dc", 32, 0.8f},  // label from the learned trie
      {ipv4(198, 51, 100, 7), 27015, 200, DC::community, "learned-dc", 16, 0.4f, kLearned},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(format_ipv4(r.address) + ":" + std::to_string(r.port) + " at " + std::to_string(r.now));
    const auto c = classify_destination(*idx, r.address, r.port, r.now);
    EXPECT_EQ(c.destination_class, r.cls);
    ASSERT_TRUE(c.label);
    EXPECT_EQ(*c.label, r.label);
    EXPECT_EQ(c.prefix_len, r.prefix_len);
    EXPECT_FLOAT_EQ(c.confidence, r.confidence);
    EXPECT_EQ(c.source, r.source);
  }

  // An exact hit outside every prefix carries no label; the catalog subnet labels it even when expired.
  CommunityEndpointMap lone;
  lone[{ipv4(8, 8, 8, 8), 1}] = endpoint(ipv4(8, 8, 8, 8), 1, 0, 10, 100);
  const auto bare = build_destination_class_index({}, {}, lone, PrefixTrie{}, PrefixTrie{});
  const auto c = classify_destination(*bare, ipv4(8, 8, 8, 8), 1, 5);
  EXPECT_EQ(c.destination_class, DC::community);
  EXPECT_FALSE(c.label);
  EXPECT_EQ(c.confidence, 1.0f);

  DestinationClassIndex expired_dc;
  insert_routing_prefix(expired_dc.tries[0], ipv4(8, 8, 0, 0), 16, {1, "old-dc", 1.0f, false});
  expired_dc.exact = lone;
  EXPECT_EQ(classify_destination(expired_dc, ipv4(8, 8, 8, 8), 1, 5).label, "old-dc");
  EXPECT_FALSE(classify_destination(expired_dc, ipv4(8, 8, 8, 9), 1, 5).label);
}

TEST(DestinationClassIndex, DatacenterIdTrieListsEveryClaim) {
  DatacenterIdTrie trie;
  const std::pair<std::uint32_t, std::uint32_t> claims[] = {
      {ipv4(10, 0, 0, 0), 7}, {ipv4(10, 0, 0, 0), 7}, {ipv4(10, 0, 0, 0), 8}};
  for (const auto& [net, id] : claims) {
    auto& node = insert_class_prefix(trie, net, 8);
    if (!node.ids) node.ids.emplace();
    if (node.ids->empty() || node.ids->back() != id) node.ids->push_back(id);
  }
  EXPECT_EQ(trie.nodes.size(), 9u);
  EXPECT_EQ(insert_class_prefix(trie, ipv4(10, 0, 0, 0), 8).ids, (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(&insert_class_prefix(trie, 0, 0), &trie.nodes[0]);
}

}  // namespace
}  // namespace tervik::routing
