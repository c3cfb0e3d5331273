#include "catalog/object.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "catalog/gzip.hpp"
#include "testing/catalog_objects.hpp"

namespace tervik::catalog {
namespace {

using testing::CatalogSigner;

// The members of a RegionObject as JSON texts, so a row changes only what it is about.
struct Parts {
  std::string format_version = "1";
  std::string generation = "5";
  std::string region = R"("BR")";
  std::string source_sha256 = "\"" + std::string(64, 'c') + "\"";
  std::string profile_id = R"("cs2")";
  std::string profile_version = R"(,"version":2)";
  std::string transport = R"(,"transport":"udp4")";
  std::string origins = R"(,"expected_origins":["bin/cs2.exe"])";
  std::string datacenters = "[]";
  std::string community = "[]";
  std::string extra;  // appended members

  [[nodiscard]] std::string json() const {
    return fmt::format(
        R"({{"format_version":{},"generation":{},"region":{},"source_sha256":{},)"
        R"("profile":{{"id":{},"name":"CS","executables":["cs2.exe"]{}{}{}}},"datacenters":{},"community":{}{}}})",
        format_version, generation, region, source_sha256, profile_id, profile_version, transport, origins, datacenters,
        community, extra);
  }
};

std::string dc(std::uint32_t id, std::string_view alias, std::string_view subnets, std::string_view masks) {
  return fmt::format(R"({{"id":{},"city_id":1,"alias":"{}","ranges__subnet":[{}],"ranges__mask":[{}]}})", id, alias,
                     subnets, masks);
}

std::string endpoint(std::string_view game, std::string_view more = R"("source":"a2s")",
                     std::string_view times = R"("observed_at_ms":1,"expires_at_ms":2)", int confidence = 50) {
  return fmt::format(R"({{"game":"{}",{},{},"confidence_pct":{}}})", game, more, times, confidence);
}

class CatalogObjectTest : public ::testing::Test {
 protected:
  CatalogSigner signer{1};
  CatalogSigner other{2};

  std::expected<RegionCatalog, CatalogError> read(ByteSpan object) const {
    return read_catalog_object(object, signer.key(), "cs2", "BR");
  }
  std::expected<RegionCatalog, CatalogError> read_json_text(const std::string& json) const {
    return read(signer.object(json));
  }
  static std::string error_of(const std::expected<RegionCatalog, CatalogError>& r) {
    return r ? std::string("accepted") : r.error().to_string();
  }
};

constexpr std::string_view kContent = "invalid catalog: profile, region, version or source digest";
constexpr std::string_view kDatacenter = "invalid catalog: datacenter or subnet/mask pair";
constexpr std::string_view kCommunity = "invalid catalog: community endpoint";

TEST_F(CatalogObjectTest, SizeSignatureAndCompressionSteps) {
  const Bytes good = signer.object(Parts{}.json());
  ASSERT_TRUE(read(good)) << error_of(read(good));

  Bytes flipped = good;
  flipped.back() ^= 0x01;
  Bytes flipped_first_body = good;
  flipped_first_body[64] ^= 0x80;
  Bytes flipped_signature = good;
  flipped_signature[3] ^= 0x01;
  // S + L: the same scalar, not reduced (strict verification refuses it).
  Bytes unreduced = good;
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = unreduced[32 + i] + order[i] + carry;
    unreduced[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }

  const Bytes one_body_byte = signer.sign(Bytes{0x1f});
  const Bytes gz = *gzip_compress(Bytes{'{', '}'});
  Bytes truncated_gz(gz.begin(), gz.end() - 3);
  Bytes bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0xFF;
  Bytes two_members = *gzip_compress(Bytes{'{', '}'});
  two_members.insert(two_members.end(), gz.begin(), gz.end());
  Bytes trailing_zero = gz;
  trailing_zero.push_back(0);
  Bytes at_cap(object_wire::kMaxObject - 64, 0x42);

  struct Row {
    const char* why;
    Bytes object;
    std::string error;
  };
  const Row rows[] = {
      {"64 bytes", Bytes(64, 0), "invalid catalog: object size"},
      {"empty", Bytes{}, "invalid catalog: object size"},
      {"65 bytes, signed: one byte is no gzip member", one_body_byte,
       "invalid catalog compression: unexpected end of file"},
      {"at the cap: passes the size step", signer.sign(at_cap), "invalid catalog compression: incorrect header check"},
      {"one over the cap, signed", signer.sign(Bytes(object_wire::kMaxObject - 63, 0x42)),
       "invalid catalog: object size"},
      {"another key", other.object(Parts{}.json()), "invalid catalog signature"},
      {"last byte flipped", flipped, "invalid catalog signature"},
      {"first body byte flipped", flipped_first_body, "invalid catalog signature"},
      {"signature byte flipped", flipped_signature, "invalid catalog signature"},
      {"S not reduced", unreduced, "invalid catalog signature"},
      {"zero signature",
       [&] {
         Bytes b = good;
         std::fill(b.begin(), b.begin() + 64, 0);
         return b;
       }(),
       "invalid catalog signature"},
      {"not gzip", signer.sign(Bytes(100, 0x42)), "invalid catalog compression: incorrect header check"},
      {"truncated member", signer.sign(truncated_gz), "invalid catalog compression: unexpected end of file"},
      {"check failure", signer.sign(bad_crc), "invalid catalog compression: incorrect data check"},
      {"a second member", signer.sign(two_members), "invalid catalog compression: trailing data after the gzip member"},
      {"one byte after the member", signer.sign(trailing_zero),
       "invalid catalog compression: trailing data after the gzip member"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(error_of(read(r.object)), r.error);
  }
}

TEST_F(CatalogObjectTest, ExpandedSizeStopsOneByteOver) {
  // White space after the value is allowed, so padding brings the text to exactly the limit.
  std::string text = Parts{}.json();
  text.resize(object_wire::kMaxExpanded, ' ');
  const auto at_limit = read_json_text(text);
  ASSERT_TRUE(at_limit) << error_of(at_limit);
  EXPECT_EQ(at_limit->generation, 5u);

  text.push_back(' ');
  EXPECT_EQ(error_of(read_json_text(text)), "invalid catalog: expanded size");

  // A bomb: far more output than allowed from a small object costs only the bounded inflate.
  const Bytes bomb = signer.object(std::string(20 << 20, ' '));
  ASSERT_LT(bomb.size(), object_wire::kMaxObject);
  EXPECT_EQ(error_of(read(bomb)), "invalid catalog: expanded size");
}

TEST_F(CatalogObjectTest, JsonAndContentChecks) {
  struct Row {
    const char* why;
    std::function<void(Parts&)> edit;
    std::string error;  // empty: accepted
  };
  const auto source = [](std::string digits) { return "\"" + digits + "\""; };
  const Row rows[] = {
      {"unchanged", [](Parts&) {}, ""},
      {"unknown keys", [](Parts& p) { p.extra = R"(,"future":{"x":[1]})"; }, ""},
      {"upper-case source digest", [&](Parts& p) { p.source_sha256 = source(std::string(64, 'F')); }, ""},
      {"format 2", [](Parts& p) { p.format_version = "2"; }, std::string(kContent)},
      {"generation 0", [](Parts& p) { p.generation = "0"; }, std::string(kContent)},
      {"profile without version", [](Parts& p) { p.profile_version.clear(); }, std::string(kContent)},
      {"profile version 0", [](Parts& p) { p.profile_version = R"(,"version":0)"; }, std::string(kContent)},
      {"transport in upper case", [](Parts& p) { p.transport = R"(,"transport":"UDP4")"; }, std::string(kContent)},
      {"transport missing", [](Parts& p) { p.transport.clear(); }, std::string(kContent)},
      {"empty origins", [](Parts& p) { p.origins = R"(,"expected_origins":[])"; }, std::string(kContent)},
      {"origins missing", [](Parts& p) { p.origins.clear(); }, std::string(kContent)},
      {"digest of 63", [&](Parts& p) { p.source_sha256 = source(std::string(63, 'a')); }, std::string(kContent)},
      {"digest of 65", [&](Parts& p) { p.source_sha256 = source(std::string(65, 'a')); }, std::string(kContent)},
      {"digest with a g", [&](Parts& p) { p.source_sha256 = source(std::string(63, 'a') + "g"); },
       std::string(kContent)},
      {"another game", [](Parts& p) { p.profile_id = R"("CS2")"; }, std::string(kContent)},
      {"region in another case", [](Parts& p) { p.region = R"("br")"; }, std::string(kContent)},
      {"region with a space", [](Parts& p) { p.region = R"("BR ")"; }, std::string(kContent)},
      {"generation negative", [](Parts& p) { p.generation = "-1"; },
       "invalid catalog JSON: invalid value: -1, expected u64 at line 1 column 35"},
      {"format_version as text", [](Parts& p) { p.format_version = R"("1")"; },
       "invalid catalog JSON: invalid type: string, expected u32 at line 1 column 21"},
      {"generation repeated", [](Parts& p) { p.extra = R"(,"generation":6)"; },
       "invalid catalog JSON: duplicate field `generation`"},
      {"mask of 256", [](Parts& p) { p.datacenters = "[" + dc(1, "", "1", "256") + "]"; },
       "invalid catalog JSON: invalid value: 256, expected u8"},
      // Semantic faults behind a JSON fault: the JSON step comes first.
      {"JSON before content",
       [](Parts& p) {
         p.format_version = "2";
         p.datacenters = "{}";
       },
       "invalid catalog JSON: invalid type: map, expected a sequence"},
      // Content before datacenters before community.
      {"content before datacenters",
       [](Parts& p) {
         p.generation = "0";
         p.datacenters = "[" + dc(1, "", "1,2", "8") + "]";
       },
       std::string(kContent)},
      {"datacenters before community",
       [](Parts& p) {
         p.datacenters = "[" + dc(1, "", "1", "40") + "]";
         p.community = "[" + endpoint("1.2.3.4:0") + "]";
       },
       "invalid catalog: IPv4 mask"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    Parts p;
    r.edit(p);
    const auto got = read_json_text(p.json());
    if (r.error.empty()) {
      EXPECT_TRUE(got) << error_of(got);
    } else if (r.error.starts_with("invalid catalog JSON") && r.error.find(" at line ") == std::string::npos) {
      EXPECT_TRUE(error_of(got).starts_with(r.error)) << error_of(got);
    } else {
      EXPECT_EQ(error_of(got), r.error);
    }
  }

  // Whole-document faults of the JSON step.
  const auto json_error = [&](std::string text) { return error_of(read_json_text(text)); };
  EXPECT_EQ(json_error(Parts{}.json() + " x"),
            "invalid catalog JSON: trailing characters at line 1 column " + std::to_string(Parts{}.json().size() + 2));
  EXPECT_EQ(json_error("[]"),
            "invalid catalog JSON: invalid length 0, expected struct RegionObject with 7 elements at line 1 column 2");
  std::string no_community = Parts{}.json();
  no_community.replace(no_community.find(R"(,"community":[])"), 15, "");
  EXPECT_TRUE(json_error(no_community).starts_with("invalid catalog JSON: missing field `community`"))
      << json_error(no_community);
  EXPECT_TRUE(json_error("").starts_with("invalid catalog JSON: EOF while parsing a value"));
  EXPECT_TRUE(json_error("{\"region\":\"\xff\"}").starts_with("invalid catalog JSON: "));
}

TEST_F(CatalogObjectTest, DatacentersAndCommunityEndpoints) {
  struct Row {
    const char* why;
    std::string datacenters;
    std::string community;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"empty lists", "[]", "[]", ""},
      {"3 subnets, 2 masks", "[" + dc(1, "", "1,2,3", "8,8") + "]", "[]", std::string(kDatacenter)},
      {"same id twice", "[" + dc(4, "a", "1", "8") + "," + dc(4, "b", "", "") + "]", "[]", std::string(kDatacenter)},
      {"mask 33", "[" + dc(1, "", "1", "33") + "]", "[]", "invalid catalog: IPv4 mask"},
      {"mask 32 and 0", "[" + dc(1, "", "1,2", "32,0") + "]", "[]", ""},
      {"port 0", "[]", "[" + endpoint("203.0.113.7:0") + "]", std::string(kCommunity)},
      {"query port 0", "[]", "[" + endpoint("203.0.113.7:1", R"("source":"a2s","query_port":0)") + "]",
       std::string(kCommunity)},
      {"query port null", "[]", "[" + endpoint("203.0.113.7:1", R"("source":"a2s","query_port":null)") + "]", ""},
      {"observed at expiry", "[]",
       "[" + endpoint("203.0.113.7:1", R"("source":"a2s")", R"("observed_at_ms":2,"expires_at_ms":2)") + "]",
       std::string(kCommunity)},
      {"empty source", "[]", "[" + endpoint("203.0.113.7:1", R"("source":"")") + "]", std::string(kCommunity)},
      {"confidence 101", "[]",
       "[" + endpoint("203.0.113.7:1", R"("source":"a2s")", R"("observed_at_ms":1,"expires_at_ms":2)", 101) + "]",
       std::string(kCommunity)},
      {"confidence 100", "[]",
       "[" + endpoint("203.0.113.7:1", R"("source":"a2s")", R"("observed_at_ms":1,"expires_at_ms":2)", 100) + "]", ""},
      {"same game address twice", "[]", "[" + endpoint("203.0.113.7:1") + "," + endpoint("203.0.113.7:1") + "]",
       std::string(kCommunity)},
      {"same address, other port", "[]", "[" + endpoint("203.0.113.7:1") + "," + endpoint("203.0.113.7:2") + "]", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    Parts p;
    p.datacenters = r.datacenters;
    p.community = r.community;
    const auto got = read_json_text(p.json());
    EXPECT_EQ(error_of(got), r.error.empty() ? "accepted" : r.error);
  }
}

TEST_F(CatalogObjectTest, BuildsTheCatalog) {
  Parts p;
  p.generation = "18446744073709551615";
  // 10.1.2.3/8 keeps only its network; two datacenters listing one prefix both keep their entry.
  p.datacenters = "[" + dc(3, "Valve SDR", "167838211,2609242112", "8,20") + "," + dc(7, "", "2609242112", "20") + "," +
                  dc(8, "valve:sdr:730", "4294967295", "0") + "," + dc(9, "xVALVEx", "", "") + "," +
                  dc(10, "Community Host", "", "") + "]";
  p.community = "[" + endpoint("203.0.113.7:27015", R"("source":"a2s","query_port":27016)") + "]";
  const auto c = read_json_text(p.json());
  ASSERT_TRUE(c) << error_of(c);

  EXPECT_EQ(c->region, "BR");
  EXPECT_EQ(c->generation, 18446744073709551615u);
  EXPECT_EQ(c->profile.id, "cs2");
  EXPECT_EQ(c->profile.version, 2u);

  struct Prefix {
    std::uint32_t network;
    std::uint8_t length;
    std::uint32_t dc;
  };
  const Prefix expected[] = {{routing::ipv4(10, 0, 0, 0), 8, 3},
                             {routing::ipv4(155, 133, 224, 0), 20, 3},
                             {routing::ipv4(155, 133, 224, 0), 20, 7},
                             {0, 0, 8}};
  ASSERT_EQ(c->prefixes.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c->prefixes[i].network, expected[i].network);
    EXPECT_EQ(c->prefixes[i].length, expected[i].length);
    EXPECT_EQ(c->prefixes[i].datacenter_id, expected[i].dc);
  }

  struct Label {
    std::uint32_t id;
    const char* label;
    bool is_valve;
  };
  const Label labels[] = {{3, "Valve SDR", true},
                          {7, "dc:7", false},
                          {8, "valve:sdr:730", true},
                          {9, "xVALVEx", true},
                          {10, "Community Host", false}};
  ASSERT_EQ(c->datacenter_labels.size(), std::size(labels));
  for (const auto& l : labels) {
    SCOPED_TRACE(l.id);
    ASSERT_TRUE(c->datacenter_labels.contains(l.id));
    EXPECT_EQ(c->datacenter_labels.at(l.id).label, l.label);
    EXPECT_EQ(c->datacenter_labels.at(l.id).is_valve, l.is_valve);
  }

  const routing::Ipv4Endpoint game{routing::ipv4(203, 0, 113, 7), 27015};
  ASSERT_EQ(c->community.size(), 1u);
  EXPECT_EQ(c->community.at(game), (routing::CommunityEndpoint{game, std::uint16_t{27016}, "a2s", 1, 2, 50}));

  EXPECT_TRUE(is_valve_source("xvalvex"));
  EXPECT_FALSE(is_valve_source("Valve"));  // callers lower-case first
}

TEST_F(CatalogObjectTest, ExpectedGameAndRegionComeFromTheCaller) {
  const Bytes object = signer.object(testing::region_object_json(4, "dota2", "EU-west"));
  EXPECT_TRUE(read_catalog_object(object, signer.key(), "dota2", "EU-west"));
  EXPECT_EQ(read_catalog_object(object, signer.key(), "cs2", "EU-west").error().to_string(), kContent);
  EXPECT_EQ(read_catalog_object(object, signer.key(), "dota2", "EU-West").error().to_string(), kContent);
  EXPECT_EQ(read_catalog_object(object, other.key(), "dota2", "EU-west").error().to_string(),
            "invalid catalog signature");
}

}  // namespace
}  // namespace tervik::catalog
