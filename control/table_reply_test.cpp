#include "control/table_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tervik::control {
namespace {

const std::string kDeltaRequired =
    R"("base_version":1,"base_sha256":"aa","next_version":2,"generated_at_ms":3,"valid_until_ms":4,)"
    R"("target_sha256":"bb","target_signature_ed25519":"cc")";

std::string delta_reply(const std::string& members) {
  return R"({"kind":"delta","delta":{)" + kDeltaRequired + (members.empty() ? "" : "," + members) + "}}";
}

const routing::RoutingTableDelta& delta_of(const std::expected<RoutingTableResponse, json::JsonError>& r) {
  return *std::get<std::unique_ptr<routing::RoutingTableDelta>>(*r);
}

TEST(TableReplyReader, TheThreeKinds) {
  const auto nm =
      read_routing_table_response(R"({"version":7,"sha256":"ab","extra":[1,{"a":null}],"kind":"not_modified"})");
  ASSERT_TRUE(nm) << nm.error().to_string();
  EXPECT_EQ(std::get<TableNotModified>(*nm), (TableNotModified{7, "ab"}));
  const auto positional = read_routing_table_response(R"(["not_modified",7,"ab"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(std::get<TableNotModified>(*positional), (TableNotModified{7, "ab"}));

  const auto full =
      read_routing_table_response(R"({"kind":"full","table":{"payload":"{}","sha256":"s","signature_ed25519":"g"}})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(std::get<routing::SignedRoutingTable>(*full).payload, "{}");

  const auto minimal = read_routing_table_response(delta_reply(""));
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  const auto& d = delta_of(minimal);
  EXPECT_EQ(d.next_version, 2u);
  EXPECT_EQ(d.target_signature_ed25519, "cc");
  EXPECT_TRUE(d.upsert_prefixes.empty() && d.remove_prefixes.empty() && d.remove_dcs.empty() &&
              d.upsert_transit.empty() && d.remove_transit.empty() && d.remove_egress_meta.empty());
  EXPECT_TRUE(d.upsert_dc_egress.empty() && d.upsert_egress_meta.empty());
}

TEST(TableReplyReader, DeltaMembers) {
  const auto r = read_routing_table_response(delta_reply(
      R"("upsert_prefixes":[{"cidr":"10.0.5.0/24","dc_id":"fra","source":"learned","confidence":1},)"
      R"({"cidr":"10.1.0.0/16","dc_id":"ams","source":{"asn_geo":null},"confidence":0.5,"expires_at_ms":null,)"
      R"("is_valve_sdr":true}],"remove_prefixes":["192.0.2.0/24"],)"
      R"("upsert_dc_egress":{"b":[],"B":[{"egress_id":1,"p50_ms":1,"p90_ms":2,"loss_pct":0,"observed_at_ms":5,)"
      R"("confidence":1}],"b":[{"egress_id":2,"p50_ms":1,"p90_ms":2,"loss_pct":0,"observed_at_ms":5,"confidence":1}]},)"
      R"("remove_dcs":["old"],"upsert_transit":[{"ingress_id":1,"egress_id":2,"transit_ms":3}],)"
      R"("remove_transit":[[1,2]],"upsert_egress_meta":{"10":{"relay_id":10,"pop":"p","region":"r","continent":"c"},)"
      R"("9":{"relay_id":9,"pop":"p","region":"r","continent":"c","tier":{"x":1,"kind":2}},)"
      R"("10":{"relay_id":99,"pop":"q","region":"r","continent":"c","tier":{"kind":"exclude_if_not_better",)"
      R"("min_gain_ms":4,"other":true}}},"remove_egress_meta":[3])"));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& d = delta_of(r);
  ASSERT_EQ(d.upsert_prefixes.size(), 2u);
  EXPECT_FALSE(d.upsert_prefixes[0].is_valve_sdr);
  EXPECT_EQ(d.upsert_prefixes[0].confidence, 1.0f);
  EXPECT_EQ(d.upsert_prefixes[1].source, routing::PrefixSource::asn_geo);
  EXPECT_FALSE(d.upsert_prefixes[1].expires_at_ms);
  ASSERT_EQ(d.upsert_dc_egress.size(), 2u);
  EXPECT_EQ(d.upsert_dc_egress.begin()->first, "B");          // byte order: upper case first
  EXPECT_EQ(d.upsert_dc_egress.at("b").at(0).egress_id, 2u);  // the later list
  EXPECT_EQ(d.remove_transit, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}}));
  ASSERT_EQ(d.upsert_egress_meta.size(), 2u);
  EXPECT_EQ(d.upsert_egress_meta.begin()->first, 9u);
  EXPECT_EQ(d.upsert_egress_meta.at(9).tier.kind, routing::RelayTier::Kind::overflow);
  EXPECT_EQ(d.upsert_egress_meta.at(10).relay_id, 99u);  // the later record, key and relay_id kept as sent
  EXPECT_EQ(d.upsert_egress_meta.at(10).tier,
            (routing::RelayTier{routing::RelayTier::Kind::exclude_if_not_better, 4.0f}));
  EXPECT_EQ(d.remove_egress_meta, std::vector<std::uint32_t>{3});

  const auto defaults = read_routing_table_response(
      delta_reply(R"("upsert_egress_meta":{"1":{"relay_id":1,"pop":"p","region":"r","continent":"c"}})"));
  ASSERT_TRUE(defaults);
  const auto& meta = delta_of(defaults).upsert_egress_meta.at(1);
  EXPECT_EQ(meta.tier.kind, routing::RelayTier::Kind::standard);
  EXPECT_EQ(meta.tier_cost_ms, 0.0f);
  EXPECT_EQ(meta.load_penalty_ms, 0.0f);
  const auto on_net = read_routing_table_response(delta_reply(
      R"("upsert_egress_meta":{"1":{"relay_id":1,"pop":"p","region":"r","continent":"c","tier":{"kind":"on_net",)"
      R"("min_gain_ms":3}}})"));
  ASSERT_TRUE(on_net);
  EXPECT_EQ(delta_of(on_net).upsert_egress_meta.at(1).tier.kind, routing::RelayTier::Kind::on_net);
}

TEST(TableReplyReader, EnvelopeErrorsCarryAPosition) {
  struct Row {
    const char* body;
    const char* error;
  };
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"full","kind":"full"})", "duplicate field `kind` at line 1 column 21"},
      {R"({"kind":"Full"})",
       "unknown variant `Full`, expected one of `full`, `delta`, `not_modified` at line 1 column 14"},
      {R"({"kind":1})", "invalid type: integer, expected variant identifier at line 1 column 9"},
      {R"("full")", "invalid type: string, expected internally tagged enum RoutingTableResponse at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum RoutingTableResponse at line 1 column 4"},
      {R"({"kind":"not_modified","version":1,"sha256":"a"} x)", "trailing characters at line 1 column 50"},
      {R"({"kind":"not_modified","other":[1,}})", "expected value at line 1 column 35"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto r = read_routing_table_response(row.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), row.error);
  }
  std::string deep = R"({"kind":"full","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(read_routing_table_response(deep).error().message, "recursion limit exceeded");
}

TEST(TableReplyReader, MemberErrorsCarryNone) {
  const std::string delta_names =
      "`base_version`, `base_sha256`, `next_version`, `generated_at_ms`, `valid_until_ms`, `upsert_prefixes`, "
      "`remove_prefixes`, `upsert_dc_egress`, `remove_dcs`, `upsert_transit`, `remove_transit`, "
      "`upsert_egress_meta`, `remove_egress_meta`, `target_sha256`, `target_signature_ed25519`";
  const std::string meta = R"({"relay_id":1,"pop":"p","region":"r","continent":"c")";
  struct Row {
    std::string body;
    std::string error;
  };
  const Row rows[] = {
      {R"({"kind":"full","table":{"payload":"p","sha256":"s"}})", "missing field `signature_ed25519`"},
      {R"({"kind":"full","table":{"payload":"p","sha256":"s","signature_ed25519":"g","v":1}})",
       "unknown field `v`, expected one of `payload`, `sha256`, `signature_ed25519`"},
      {R"({"kind":"full"})", "missing field `table`"},
      {R"({"kind":"full","table":"x"})", "invalid type: string, expected struct SignedRoutingTable"},
      {R"(["not_modified",7])",
       "invalid length 1, expected struct variant RoutingTableResponse::NotModified with 2 elements"},
      {delta_reply(R"("upsert_prefixes":[],"upsert_prefixes":[])"), "duplicate field `upsert_prefixes`"},
      {delta_reply(R"("upsert_prefix":[])"), "unknown field `upsert_prefix`, expected one of " + delta_names},
      {R"({"kind":"delta","delta":{"base_version":1.0}})", "invalid type: floating point, expected u64"},
      {R"({"kind":"delta","delta":{"base_version":1}})", "missing field `base_sha256`"},
      {delta_reply(R"("upsert_egress_meta":{"x":)" + meta + "}}"),
       "invalid value: expected key to be a number in quotes"},
      {delta_reply(R"("upsert_egress_meta":{"4294967296":)" + meta + "}}"), "invalid value: 4294967296, expected u32"},
      {delta_reply(R"("upsert_prefixes":[{"cidr":"10.0.0.1/24","dc_id":"d","source":"learned","confidence":1}])"),
       "IPv4 prefix with host bits set"},
      {delta_reply(R"("remove_prefixes":["10.0.0.0"])"), "IPv4 prefix without length"},
      {delta_reply(R"("remove_prefixes":[7])"), "invalid type: integer, expected a string"},
      {delta_reply(R"("upsert_transit":[{"ingress_id":4294967296,"egress_id":1,"transit_ms":1}])"),
       "invalid value: 4294967296, expected u32"},
      {delta_reply(R"("upsert_dc_egress":{"d":[{"egress_id":1,"p50_ms":"1","p90_ms":2,"loss_pct":0,)"
                   R"("observed_at_ms":5,"confidence":1}]})"),
       "invalid type: string, expected f32"},
      {delta_reply(R"("upsert_dc_egress":{"d":[{"egress_id":1,"p50_ms":1,"p90_ms":2,"loss_pct":0,)"
                   R"("observed_at_ms":-1,"confidence":1}]})"),
       "invalid value: -1, expected u64"},
      {delta_reply(R"("upsert_egress_meta":{"1":)" + meta + R"(,"tier":{"kind":"exclude_if_not_better"}}})"),
       "missing field `min_gain_ms`"},
      {delta_reply(R"("upsert_egress_meta":{"1":)" + meta + R"(,"tier":{"kind":4}}})"),
       "invalid value: integer, expected variant index 0 <= i < 4"},
      {delta_reply(R"("upsert_egress_meta":{"1":)" + meta + R"(,"tier":["exclude_if_not_better"]}})"),
       "invalid length 0, expected struct variant RelayTier::ExcludeIfNotBetter with 1 element"},
      {delta_reply(R"("upsert_egress_meta":{"1":)" + meta + R"(,"tier":"standard"}})"),
       "invalid type: string, expected internally tagged enum RelayTier"},
      {delta_reply(R"("remove_transit":[[1,2,3]])"), "invalid length 3, expected 2 elements in sequence"},
      {delta_reply(R"("remove_transit":[[1]])"), "invalid length 1, expected a tuple of size 2"},
      {delta_reply(R"("remove_transit":[1])"), "invalid type: integer, expected a tuple of size 2"},
      {delta_reply(R"("upsert_prefixes":[{"cidr":"10.0.0.0/8","dc_id":"d","source":"Learned","confidence":1}])"),
       "unknown variant `Learned`, expected one of `official_catalog`, `learned`, `asn_geo`"},
      // The first failure in document order wins over a required member that is missing.
      {R"({"kind":"delta","delta":{"remove_dcs":[1]}})", "invalid type: integer, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto r = read_routing_table_response(row.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), row.error);
    EXPECT_FALSE(r.error().has_position());
  }
}

}  // namespace
}  // namespace tervik::control
