#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "routing/table_json.hpp"

namespace tervik::routing {
namespace {

constexpr const char* kHead =
    R"("schema":"hvz.routing-table.v1","version":7,"region":"BR","generated_at_ms":1000,"valid_until_ms":2000)";

std::string table_with(const std::string& extra) {
  return std::string("{") + kHead + extra + "}";
}

std::string read_error(const std::string& text) {
  const auto t = read_routing_table(text);
  return t ? std::string("<read>") : t.error().to_string();
}

// --- reading ---------------------------------------------------------------------------------------------

TEST(RoutingTableRead, MinimalTableAndDefaults) {
  const auto t = read_routing_table(table_with(R"(,"cohort":null)"));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->schema, "hvz.routing-table.v1");
  EXPECT_EQ(t->version, 7u);
  EXPECT_FALSE(t->cohort);
  EXPECT_TRUE(t->prefixes.empty() && t->dc_egress.empty() && t->transit.empty() && t->egress_meta.empty());

  const auto big = read_routing_table(
      R"( {"schema":"s","version":18446744073709551615,"region":"r","generated_at_ms":0,"valid_until_ms":1} )"
      "\n");
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->version, 18446744073709551615u);
}

TEST(RoutingTableRead, StrictMembersAndTypes) {
  struct Row {
    std::string text;
    const char* fragment;  // part of the reading error
  };
  const Row rows[] = {
      {table_with(R"(,"extra":1)"), "unknown field `extra`, expected one of `schema`, `version`, `region`, `cohort`"},
      {table_with(R"(,"version":8)"), "duplicate field `version`"},
      {table_with(R"(,"cohort":null,"cohort":"x")"), "duplicate field `cohort`"},
      {R"({"version":1,"generated_at_ms":1,"valid_until_ms":2})", "missing field `schema`"},
      {table_with(R"(,"prefixes":null)"), "invalid type: null"},
      {R"({"schema":"s","version":1.0,"region":"r","generated_at_ms":1,"valid_until_ms":2})", "invalid type"},
      {R"({"schema":"s","version":-1,"region":"r","generated_at_ms":1,"valid_until_ms":2})", "invalid value"},
      {R"({"schema":"s","version":"1","region":"r","generated_at_ms":1,"valid_until_ms":2})", "invalid type: string"},
      {R"({"schema":"s","version":18446744073709551616,"region":"r","generated_at_ms":1,"valid_until_ms":2})",
       "invalid value: 18446744073709551616, expected u64"},
      {table_with(R"(,"transit":[{"ingress_id":1,"egress_id":2,"transit_ms":1e400}])"), "number out of range"},
      {table_with("") + "x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {table_with(R"(,"prefixes":[{"cidr":"10.0.0.1/8","dc_id":"a","source":"learned","confidence":1}])"),
       "IPv4 prefix with host bits set at line 1 column"},
      {table_with(R"(,"prefixes":[{"cidr":"10.0.0.0/8","dc_id":"a","source":"bgp","confidence":1}])"),
       "unknown variant `bgp`, expected one of `official_catalog`, `learned`, `asn_geo`"},
      {table_with(R"(,"prefixes":[{"cidr":"10.0.0.0/8","dc_id":"a","source":"learned"}])"),
       "missing field `confidence`"},
      {table_with(R"(,"prefixes":[{"cidr":"10.0.0.0/8","dc_id":"a","source":"learned","confidence":1,)"
                  R"("expires_at_ms":null,"expires_at_ms":5}])"),
       "duplicate field `expires_at_ms`"},
      {table_with(R"(,"prefixes":[{"cidr":"10.0.0.0/8","dc_id":"a","source":"learned","confidence":1,"x":0}])"),
       "unknown field `x`"},
      {table_with(R"(,"egress_meta":{"x7":{}})"), "expected a relay id"},
      {table_with(R"(,"egress_meta":{"7x":{}})"), "expected a relay id"},
      {table_with(R"(,"egress_meta":{"-1":{}})"), "expected a relay id"},
      {table_with(R"(,"egress_meta":{"4294967296":{}})"), "expected a relay id"},
      {table_with(R"(,"egress_meta":{"7":{"relay_id":7,"pop":"p","region":"r","continent":"c",)"
                  R"("tier":{"kind":"exclude_if_not_better"}}})"),
       "missing field `min_gain_ms`"},
      {table_with(R"(,"egress_meta":{"7":{"relay_id":7,"pop":"p","region":"r","continent":"c",)"
                  R"("tier":{"kind":"gold"}}})"),
       "unknown variant `gold`, expected one of `on_net`, `standard`, `overflow`, `exclude_if_not_better`"},
      {table_with(R"(,"egress_meta":{"7":{"relay_id":7,"pop":"p","region":"r","continent":"c",)"
                  R"("tier":{"kind":"on_net","kind":"on_net"}}})"),
       "duplicate field `kind`"},
      {table_with(R"(,"egress_meta":{"7":{"relay_id":7,"pop":"p","region":"r","continent":"c",)"
                  R"("tier":{"min_gain_ms":1}}})"),
       "missing field `kind`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto e = read_error(r.text);
    EXPECT_NE(e.find(r.fragment), std::string::npos) << e;
    if (!r.text.empty()) {
      EXPECT_NE(e.find(" at line 1 column "), std::string::npos) << e;
    }
  }
}

// The first error met while reading ends it: an error among the members read before a syntax error is the one
// reported; a member that could not yet be missing is not (the text broke off before the object's end).
TEST(RoutingTableRead, TheFirstErrorInDocumentOrderIsTheOneReported) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {R"({"version":1,"version":2,])", "duplicate field `version` at line 1 column 22"},
      {R"({"bogus":1,])", "unknown field `bogus`, expected one of"},
      {R"({"version":"1",)", "invalid type: string, expected u64"},
      {R"({"version":1,])", "key must be a string at line 1 column 14"},
      {R"({"version":1,"prefixes":[{"cidr":"10.0.0.0/8",})", "trailing comma"},
      {R"({"prefixes":[{"cidr":"10.0.0.0/8","x":1,)", "unknown field `x`"},
      {R"({"prefixes":[{"cidr":"10.0.0.0/8"},{"cidr":)", "missing field `dc_id`"},
      {R"({"egress_meta":{"7":{"tier":{"min_gain_ms":1,)", "EOF while parsing an object"},
      {R"({"egress_meta":{"7":{"relay_id":7,"tier":{"kind":"gold"},)", "unknown variant `gold`"},
      {R"(["s",)", "EOF while parsing a value"},
      {"nope", "expected ident at line 1 column 2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto e = read_error(r.text);
    EXPECT_NE(e.find(r.error), std::string::npos) << e;
  }
}

TEST(RoutingTableRead, RecordValues) {
  const auto t = read_routing_table(table_with(
      R"(,"prefixes":[{"confidence":1e39,"cidr":"10.0.0.0/8","dc_id":"a","source":"asn_geo"},)"
      R"({"cidr":"0.0.0.0/0","dc_id":"b","source":"learned","confidence":0.5,"is_valve_sdr":true,"expires_at_ms":9}],)"
      R"("transit":[{"ingress_id":1,"egress_id":2,"transit_ms":12}],)"
      R"("dc_egress":{"b":[],"a":[{"egress_id":1,"p50_ms":1,"p90_ms":2,"loss_pct":0,"observed_at_ms":3,"confidence":1}],)"
      R"("b":[{"egress_id":2,"p50_ms":1,"p90_ms":2,"loss_pct":0,"observed_at_ms":3,"confidence":1}]},)"
      R"("egress_meta":{"10":{"relay_id":10,"pop":"p","region":"r","continent":"c"},)"
      R"("9":{"relay_id":9,"pop":"p","region":"r","continent":"c","tier":{"kind":"on_net","x":[{"y":[1]}],"z":null}},)"
      R"("7":{"relay_id":1,"pop":"old","region":"r","continent":"c"},)"
      R"("7":{"relay_id":7,"pop":"p","region":"r","continent":"c",)"
      R"("tier":{"min_gain_ms":5,"kind":"exclude_if_not_better","other":1},"tier_cost_ms":1.5}})"));
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_EQ(t->prefixes.size(), 2u);
  EXPECT_EQ(t->prefixes[0].confidence, std::numeric_limits<float>::infinity());
  EXPECT_FALSE(t->prefixes[0].is_valve_sdr);
  EXPECT_FALSE(t->prefixes[0].expires_at_ms);
  EXPECT_EQ(t->prefixes[0].source, PrefixSource::asn_geo);
  EXPECT_EQ(t->prefixes[1].cidr, (Ipv4Prefix{0, 0}));
  EXPECT_EQ(t->prefixes[1].expires_at_ms, 9u);
  EXPECT_EQ(t->transit[0].transit_ms, 12.0f);
  ASSERT_EQ(t->dc_egress.size(), 2u);
  EXPECT_EQ(t->dc_egress.at("b").size(), 1u);  // a repeated key keeps the later list
  EXPECT_EQ(t->dc_egress.at("b")[0].egress_id, 2u);
  std::vector<std::uint32_t> keys;
  for (const auto& [k, m] : t->egress_meta) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{7, 9, 10}));
  EXPECT_EQ(t->egress_meta.at(7).pop, "p");
  EXPECT_EQ(t->egress_meta.at(7).tier, (RelayTier{RelayTier::Kind::exclude_if_not_better, 5.0f}));
  EXPECT_EQ(t->egress_meta.at(7).tier_cost_ms, 1.5f);
  EXPECT_EQ(t->egress_meta.at(9).tier.kind, RelayTier::Kind::on_net);
  EXPECT_EQ(t->egress_meta.at(10).tier.kind, RelayTier::Kind::standard);
  EXPECT_EQ(t->egress_meta.at(10).load_penalty_ms, 0.0f);
}

TEST(RoutingTableRead, EgressMetaKeysOfAnyLength) {
  // Leading zeros make a key long without making the number large.
  struct Row {
    std::string key;
    std::optional<std::uint32_t> id;  // none: refused
  };
  const Row rows[] = {
      {"7", 7},
      {"0000000007", 7},
      {"00000000007", 7},
      {std::string(40, '0') + "7", 7},
      {"4294967295", 4294967295u},
      {"000004294967295", 4294967295u},
      {"000004294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const auto t = read_routing_table(
        table_with(R"(,"egress_meta":{")" + row.key + R"(":{"relay_id":1,"pop":"p","region":"r","continent":"c"}})"));
    if (!row.id) {
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().message.find("expected a relay id"), std::string::npos) << t.error().message;
      continue;
    }
    ASSERT_TRUE(t) << t.error().to_string();
    ASSERT_EQ(t->egress_meta.size(), 1u);
    EXPECT_EQ(t->egress_meta.begin()->first, *row.id);
  }
}

// --- canonical form --------------------------------------------------------------------------------------

RoutingTable base_table() {
  RoutingTable t;
  t.schema = "hvz.routing-table.v1";
  t.version = 7;
  t.region = "BR";
  t.generated_at_ms = 1000;
  t.valid_until_ms = 2000;
  return t;
}

RoutingPrefixEntry pfx(const char* cidr, PrefixSource source, const char* dc = "d") {
  return {*parse_ipv4_prefix(cidr), dc, source, false, 1.0f, std::nullopt};
}

std::string canon(const RoutingTable& t) {
  auto c = canonical_routing_table_json(t);
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : std::string();
}

TEST(CanonicalRoutingTable, MinimalAndCohort) {
  auto t = base_table();
  EXPECT_EQ(canon(t), R"({"schema":"hvz.routing-table.v1","version":7,"region":"BR","generated_at_ms":1000,)"
                      R"("valid_until_ms":2000,"prefixes":[],"dc_egress":{},"transit":[],"egress_meta":{}})");
  t.cohort = "a";
  EXPECT_EQ(canon(t),
            R"({"schema":"hvz.routing-table.v1","version":7,"region":"BR","cohort":"a","generated_at_ms":1000,)"
            R"("valid_until_ms":2000,"prefixes":[],"dc_egress":{},"transit":[],"egress_meta":{}})");
}

TEST(CanonicalRoutingTable, SortOrdersAndTieBreaks) {
  auto t = base_table();
  t.prefixes = {pfx("10.0.0.0/8", PrefixSource::official_catalog), pfx("9.0.0.0/8", PrefixSource::official_catalog),
                pfx("10.0.0.0/16", PrefixSource::learned), pfx("10.0.0.0/16", PrefixSource::official_catalog)};
  t.prefixes[1].expires_at_ms = 5;
  t.transit = {{2, 1, 1.0f}, {1, 5, 1.0f}, {1, 2, 1.0f}};
  const auto text = canon(t);
  EXPECT_NE(
      text.find(R"("prefixes":[{"cidr":"9.0.0.0/8","dc_id":"d","source":"official_catalog","is_valve_sdr":false,)"
                R"("confidence":1.0,"expires_at_ms":5},)"
                R"({"cidr":"10.0.0.0/8","dc_id":"d","source":"official_catalog","is_valve_sdr":false,)"
                R"("confidence":1.0},)"
                R"({"cidr":"10.0.0.0/16","dc_id":"d","source":"official_catalog","is_valve_sdr":false,)"
                R"("confidence":1.0},)"
                R"({"cidr":"10.0.0.0/16","dc_id":"d","source":"learned","is_valve_sdr":false,"confidence":1.0}])"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("transit":[{"ingress_id":1,"egress_id":2,"transit_ms":1.0},)"
                R"({"ingress_id":1,"egress_id":5,"transit_ms":1.0},{"ingress_id":2,"egress_id":1,"transit_ms":1.0}])"),
      std::string::npos)
      << text;
  // The caller's table is untouched.
  EXPECT_EQ(t.prefixes[0].cidr, *parse_ipv4_prefix("10.0.0.0/8"));

  // Entries equal in all three keys keep their stored order, so swapping them changes the bytes.
  auto same = base_table();
  same.prefixes = {pfx("10.0.0.0/8", PrefixSource::learned, "X"), pfx("10.0.0.0/8", PrefixSource::learned, "Y")};
  auto swapped = same;
  std::swap(swapped.prefixes[0], swapped.prefixes[1]);
  EXPECT_LT(canon(same).find("\"X\""), canon(same).find("\"Y\""));
  EXPECT_GT(canon(swapped).find("\"X\""), canon(swapped).find("\"Y\""));
}

TEST(CanonicalRoutingTable, MapsScoresTiersAndStrings) {
  auto t = base_table();
  const DcEgressScore s9{9, 12.5f, 20.0f, 0.0f, 5, 0.95f};
  const DcEgressScore s3{3, 1e-7f, 2e13f, 100.0f, 6, 0.0f};
  t.dc_egress["b"] = {};
  t.dc_egress["B"] = {s9, s3};  // descending egress ids stay in stored order
  t.dc_egress["a"] = {};
  t.dc_egress["q\"\\\xC3\xA9"] = {};
  t.egress_meta[10] = {10, "p", "r", "c", {RelayTier::Kind::exclude_if_not_better, 5.0f}, 0.0f, -0.0f};
  t.egress_meta[9] = {9, "p", "r", "c", {}, 0.0f, 0.0f};
  t.egress_meta[11] = {
      11, "p", "r", "c", {RelayTier::Kind::exclude_if_not_better, std::numeric_limits<float>::infinity()}, 0.0f, 0.0f};
  EXPECT_EQ(
      canon(t),
      R"({"schema":"hvz.routing-table.v1","version":7,"region":"BR","generated_at_ms":1000,"valid_until_ms":2000,)"
      R"("prefixes":[],"dc_egress":{"B":[{"egress_id":9,"p50_ms":12.5,"p90_ms":20.0,"loss_pct":0.0,)"
      R"("observed_at_ms":5,"confidence":0.95},{"egress_id":3,"p50_ms":1e-7,"p90_ms":2e+13,"loss_pct":100.0,)"
      R"("observed_at_ms":6,"confidence":0.0}],"a":[],"b":[],"q\"\\)"
      "\xC3\xA9"
      R"(":[]},"transit":[],"egress_meta":{"9":{"relay_id":9,"pop":"p","region":"r","continent":"c",)"
      R"("tier":{"kind":"standard"},"tier_cost_ms":0.0,"load_penalty_ms":0.0},)"
      R"("10":{"relay_id":10,"pop":"p","region":"r","continent":"c",)"
      R"("tier":{"kind":"exclude_if_not_better","min_gain_ms":5.0},"tier_cost_ms":0.0,"load_penalty_ms":-0.0},)"
      R"("11":{"relay_id":11,"pop":"p","region":"r","continent":"c",)"
      R"("tier":{"kind":"exclude_if_not_better","min_gain_ms":null},"tier_cost_ms":0.0,"load_penalty_ms":0.0}}})");
}

TEST(CanonicalRoutingTable, ValidationFirstAndSizeBound) {
  auto bad = base_table();
  bad.version = 0;
  const auto e = canonical_routing_table_json(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "invalid routing table: schema, version or region");

  // Fill a table with prefixes of 64-byte ids just past the bound, then shorten ids to land on it exactly.
  RoutingPrefixEntry p = pfx("10.0.0.0/8", PrefixSource::official_catalog);
  p.dc_id = std::string(64, 'x');
  auto fill_to = [&](std::size_t target) {
    RoutingTable g = base_table();
    g.prefixes = {p};
    const std::size_t one = canon(g).size();
    g.prefixes.push_back(p);
    const std::size_t per_entry = canon(g).size() - one;
    g.prefixes.assign((target - one) / per_entry + 2, p);
    std::size_t excess = one + (g.prefixes.size() - 1) * per_entry - target;
    for (auto it = g.prefixes.rbegin(); excess > 0; ++it) {
      const std::size_t cut = std::min<std::size_t>(excess, 63);
      it->dc_id.resize(64 - cut);
      excess -= cut;
    }
    return g;
  };
  const auto at_limit = fill_to(kRoutingTableMaxBytes);
  const auto ok = canonical_routing_table_json(at_limit);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), kRoutingTableMaxBytes);
  auto over = at_limit;
  over.region.push_back('x');
  const auto too_big = canonical_routing_table_json(over);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "invalid routing table: exceeds 2 MiB bound");
}

TEST(CanonicalRoutingTable, IntegerBeyond64BitsIsRoundedOnceToF32) {
  // 2^65 + 2^41 + 1: one rounding gives 2^65 + 2^42; rounding through a double first would give 2^65.
  const auto t = read_routing_table(
      table_with(R"(,"dc_egress":{"a":[{"egress_id":1,"p50_ms":36893490346442358785,"p90_ms":36893490346442358785,)"
                 R"("loss_pct":0,"observed_at_ms":3,"confidence":1}]})"));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->dc_egress.at("a")[0].p50_ms, std::ldexp(1.0f + 0x1p-23f, 65));
  EXPECT_NE(canon(*t).find(R"("p50_ms":3.6893493e+19,"p90_ms":3.6893493e+19,)"), std::string::npos) << canon(*t);
}

TEST(CanonicalRoutingTable, ReadBackGivesSameBytes) {
  auto t = base_table();
  t.cohort = "beta";
  t.prefixes = {pfx("10.1.0.0/16", PrefixSource::asn_geo), pfx("9.0.0.0/8", PrefixSource::learned)};
  t.prefixes[0].confidence = 0.1f;
  t.prefixes[0].is_valve_sdr = true;
  t.dc_egress["gru"] = {{4, 33.3f, 3.4028235e38f, 1e-45f, 1, 0.5f}};
  t.transit = {{3, 1, 7.25f}};
  t.egress_meta[4] = {4, "gru1", "sa", "SA", {RelayTier::Kind::overflow, 0}, 1.0f, 2.0f};
  const auto first = canon(t);
  const auto again = read_routing_table(first);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(canon(*again), first);
  EXPECT_NE(first.find(R"("p50_ms":33.3,"p90_ms":3.4028235e+38,"loss_pct":1e-45)"), std::string::npos) << first;
}

}  // namespace
}  // namespace tervik::routing
