#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "routing/catalog_records.hpp"

namespace tervik::routing {
namespace {

template <class T>
std::expected<std::vector<T>, std::string> read_list(std::string_view text,
                                                     json::JsonStatus (*reader)(const json::JsonValue&,
                                                                                std::vector<T>&)) {
  const auto doc = json::parse_json(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  std::vector<T> out;
  if (auto r = reader(*doc, out); !r) return std::unexpected(r.error().to_string());
  return out;
}

TEST(CatalogRecords, Datacenters) {
  const auto ok = read_list<Datacenter>(
      R"([{"id":42,"city_id":3,"ipv4":null,"ranges__subnet":[167772160],"ranges__mask":[8],"extra":{"any":[1]}},)"
      R"({"id":7,"city_id":1,"ipv4":16909060,"alias":"Valve SDR","ranges__subnet":[],"ranges__mask":[]}])",
      &read_datacenter);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], (Datacenter{42, 3, std::nullopt, "", {167772160u}, {8}}));
  EXPECT_EQ((*ok)[1].ipv4, 16909060u);
  EXPECT_EQ((*ok)[1].alias, "Valve SDR");

  struct Row {
    const char* text;
    const char* fragment;
  };
  const Row rows[] = {
      {R"([{"id":1,"ranges__subnet":[],"ranges__mask":[]}])", "missing field `city_id`"},
      {R"([{"id":1,"city_id":1,"ranges__subnet":[],"ranges__mask":[300]}])", "invalid value"},
      {R"([{"id":1,"id":2,"city_id":1,"ranges__subnet":[],"ranges__mask":[]}])", "duplicate field `id`"},
      {R"({"id":1})", "invalid type: map"},
      {R"([5])", "invalid type: integer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = read_list<Datacenter>(r.text, &read_datacenter);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(r.fragment), std::string::npos) << got.error();
    EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
  }
}

TEST(CatalogRecords, CommunityEndpoints) {
  const auto ok = read_list<CommunityEndpoint>(
      R"([{"game":"203.0.113.5:27015","query_port":null,"source":"a2s","observed_at_ms":1000,)"
      R"("expires_at_ms":2000,"confidence_pct":50,"note":"skipped"}])",
      &read_community_endpoint);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[0], (CommunityEndpoint{{ipv4(203, 0, 113, 5), 27015}, std::nullopt, "a2s", 1000, 2000, 50}));

  const char* const refused[] = {
      R"([{"game":"203.0.113.5","source":"s","observed_at_ms":1,"expires_at_ms":2,"confidence_pct":1}])",
      R"([{"game":"[::1]:27015","source":"s","observed_at_ms":1,"expires_at_ms":2,"confidence_pct":1}])",
      R"([{"game":5,"source":"s","observed_at_ms":1,"expires_at_ms":2,"confidence_pct":1}])",
      R"([{"game":"1.2.3.4:1","source":"s","observed_at_ms":1,"expires_at_ms":2,"confidence_pct":256}])",
      R"([{"game":"1.2.3.4:1","source":"s","observed_at_ms":1,"confidence_pct":1}])",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_list<CommunityEndpoint>(text, &read_community_endpoint));
  }
}

}  // namespace
}  // namespace tervik::routing
