#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "routing/table_validation.hpp"

namespace tervik::routing {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

RoutingTable minimal() {
  RoutingTable t;
  t.schema = "hvz.routing-table.v1";
  t.version = 1;
  t.region = "BR";
  t.generated_at_ms = 1;
  t.valid_until_ms = 2;
  return t;
}

RoutingPrefixEntry prefix(float confidence = 0.5f, std::string dc = "gru") {
  return {{0x0A000000, 8}, std::move(dc), PrefixSource::official_catalog, false, confidence, std::nullopt};
}
DcEgressScore score() {
  return {5, 10.0f, 20.0f, 0.0f, 1, 1.0f};
}
EgressRelayMeta relay(std::uint32_t id) {
  return {id, "gru1", "sa-east", "SA", {}, 0.0f, 0.0f};
}

// 32 two-byte characters: 64 bytes.
std::string two_byte_chars(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

TEST(RoutingTableValidation, ChecksAndTextsInOrder) {
  struct Row {
    const char* why;
    void (*change)(RoutingTable&);
    const char* error;  // nullptr when valid
  };
  const Row rows[] = {
      {"minimal", [](RoutingTable&) {}, nullptr},
      {"schema case", [](RoutingTable& t) { t.schema = "HVZ.routing-table.v1"; }, "schema, version or region"},
      {"schema trailing space", [](RoutingTable& t) { t.schema += ' '; }, "schema, version or region"},
      {"version 0", [](RoutingTable& t) { t.version = 0; }, "schema, version or region"},
      {"empty region", [](RoutingTable& t) { t.region.clear(); }, "schema, version or region"},
      {"region 65 bytes", [](RoutingTable& t) { t.region = std::string(65, 'r'); }, "schema, version or region"},
      {"region 64 bytes of 2-byte chars", [](RoutingTable& t) { t.region = two_byte_chars(32); }, nullptr},
      {"region 66 bytes of 2-byte chars", [](RoutingTable& t) { t.region = two_byte_chars(33); },
       "schema, version or region"},
      {"region tab", [](RoutingTable& t) { t.region = "B\tR"; }, "schema, version or region"},
      {"region DEL", [](RoutingTable& t) { t.region = "B\x7FR"; }, "schema, version or region"},
      {"region U+0085", [](RoutingTable& t) { t.region = "B\xC2\x85R"; }, "schema, version or region"},
      {"region U+009F", [](RoutingTable& t) { t.region = "B\xC2\x9F"; }, "schema, version or region"},
      {"region U+00A0 space quote backslash", [](RoutingTable& t) { t.region = "\xC2\xA0 \"\\/x"; }, nullptr},
      {"empty cohort", [](RoutingTable& t) { t.cohort = ""; }, "cohort"},
      {"cohort", [](RoutingTable& t) { t.cohort = "beta"; }, nullptr},
      {"generated equals valid_until", [](RoutingTable& t) { t.generated_at_ms = 2; }, "lifetime"},
      {"generated above valid_until", [](RoutingTable& t) { t.generated_at_ms = 3; }, "lifetime"},
      {"confidence 1", [](RoutingTable& t) { t.prefixes = {prefix(1.0f)}; }, nullptr},
      {"confidence -0.0", [](RoutingTable& t) { t.prefixes = {prefix(-0.0f)}; }, nullptr},
      {"confidence just above 1", [](RoutingTable& t) { t.prefixes = {prefix(std::nextafter(1.0f, 2.0f))}; },
       "prefix entry"},
      {"confidence NaN", [](RoutingTable& t) { t.prefixes = {prefix(kNaN)}; }, "prefix entry"},
      {"confidence -inf", [](RoutingTable& t) { t.prefixes = {prefix(-kInf)}; }, "prefix entry"},
      {"dc_id empty", [](RoutingTable& t) { t.prefixes = {prefix(0.5f, "")}; }, "prefix entry"},
      {"expired prefix is fine",
       [](RoutingTable& t) {
         t.prefixes = {prefix()};
         t.prefixes[0].expires_at_ms = 0;
       },
       nullptr},
      {"dc key 65 bytes", [](RoutingTable& t) { t.dc_egress[std::string(65, 'd')] = {score()}; }, "dc_id"},
      {"dc key empty list", [](RoutingTable& t) { t.dc_egress["gru"] = {}; }, nullptr},
      {"loss 100",
       [](RoutingTable& t) {
         t.dc_egress["gru"] = {score()};
         t.dc_egress["gru"][0].loss_pct = 100.0f;
       },
       nullptr},
      {"loss 100.5",
       [](RoutingTable& t) {
         t.dc_egress["gru"] = {score()};
         t.dc_egress["gru"][0].loss_pct = 100.5f;
       },
       "dc_egress score"},
      {"egress 0",
       [](RoutingTable& t) {
         t.dc_egress["gru"] = {score()};
         t.dc_egress["gru"][0].egress_id = 0;
       },
       "dc_egress score"},
      {"p90 below p50",
       [](RoutingTable& t) {
         t.dc_egress["gru"] = {score()};
         t.dc_egress["gru"][0].p90_ms = 1.0f;
       },
       nullptr},
      {"p50 inf",
       [](RoutingTable& t) {
         t.dc_egress["gru"] = {score()};
         t.dc_egress["gru"][0].p50_ms = kInf;
       },
       "dc_egress score"},
      {"score confidence 1.5",
       [](RoutingTable& t) {
         t.dc_egress["gru"] = {score()};
         t.dc_egress["gru"][0].confidence = 1.5f;
       },
       "dc_egress score"},
      {"bad score under first key, bad second key",
       [](RoutingTable& t) {
         t.dc_egress["a"] = {score()};
         t.dc_egress["a"][0].egress_id = 0;
         t.dc_egress["b\n"] = {score()};
       },
       "dc_egress score"},
      {"bad first key, bad score under second key",
       [](RoutingTable& t) {
         t.dc_egress["a\n"] = {score()};
         t.dc_egress["b"] = {score()};
         t.dc_egress["b"][0].egress_id = 0;
       },
       "dc_id"},
      {"transit ingress equals egress",
       [](RoutingTable& t) {
         t.transit = {{4, 4, 1.0f}};
       },
       nullptr},
      {"transit -1",
       [](RoutingTable& t) {
         t.transit = {{1, 2, -1.0f}};
       },
       "transit entry"},
      {"transit -0.0",
       [](RoutingTable& t) {
         t.transit = {{1, 2, -0.0f}};
       },
       nullptr},
      {"transit +inf",
       [](RoutingTable& t) {
         t.transit = {{1, 2, kInf}};
       },
       "transit entry"},
      {"transit ingress 0",
       [](RoutingTable& t) {
         t.transit = {{0, 2, 1.0f}};
       },
       "transit entry"},
      {"meta key 7 relay 8", [](RoutingTable& t) { t.egress_meta[7] = relay(8); }, "egress_meta"},
      {"meta key 0", [](RoutingTable& t) { t.egress_meta[0] = relay(0); }, "egress_meta"},
      {"meta continent 65",
       [](RoutingTable& t) {
         t.egress_meta[7] = relay(7);
         t.egress_meta[7].continent = std::string(65, 'c');
       },
       "egress_meta"},
      {"meta load penalty NaN",
       [](RoutingTable& t) {
         t.egress_meta[7] = relay(7);
         t.egress_meta[7].load_penalty_ms = kNaN;
       },
       "egress_meta"},
      {"meta min_gain unchecked",
       [](RoutingTable& t) {
         t.egress_meta[7] = relay(7);
         t.egress_meta[7].tier = {RelayTier::Kind::exclude_if_not_better, -kNaN};
         t.egress_meta[8] = relay(8);
         t.egress_meta[8].tier = {RelayTier::Kind::exclude_if_not_better, -3.0f};
       },
       nullptr},
      {"bad cohort and bad prefix",
       [](RoutingTable& t) {
         t.cohort = "";
         t.prefixes = {prefix(kNaN)};
       },
       "cohort"},
      {"bad prefix and bad transit",
       [](RoutingTable& t) {
         t.prefixes = {prefix(kNaN)};
         t.transit = {{0, 0, -1.0f}};
       },
       "prefix entry"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto t = minimal();
    row.change(t);
    const auto got = validate_routing_table(t);
    if (row.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, RoutingTableError::Kind::Invalid);
      EXPECT_EQ(got.error().text(), std::string("invalid routing table: ") + row.error);
    }
  }
}

TEST(RoutingTableError, DisplayTexts) {
  using K = RoutingTableError::Kind;
  EXPECT_EQ(RoutingTableError::make_invalid("payload size or verifiers").text(),
            "invalid routing table: payload size or verifiers");
  EXPECT_EQ(RoutingTableError::make(K::Signature).text(), "routing table signature verification failed");
  EXPECT_EQ(RoutingTableError::make(K::Sha256Mismatch).text(), "routing table sha256 mismatch");
  EXPECT_EQ(RoutingTableError::make(K::Expired).text(), "routing table expired");
  EXPECT_EQ(RoutingTableError::make(K::DeltaBaseMismatch).text(), "delta base mismatch");
  EXPECT_EQ(RoutingTableError::make_json("missing field `schema` at line 1 column 2").text(),
            "routing table json error: missing field `schema` at line 1 column 2");
}

}  // namespace
}  // namespace tervik::routing
