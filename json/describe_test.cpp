#include "json/describe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace tervik::json {
namespace {

// A record that uses every per-record rule: a rename, a defaulted member, an optional member left out when
// absent, one written as null, a member with a wire form of its own, and a float in the 32-bit form.
struct Probe {
  std::uint32_t id = 0;
  std::string label = "none";
  std::optional<std::uint16_t> port;
  std::optional<std::string> note;
  std::uint64_t code = 0;  // written as a decimal string
  float weight = 0;
  std::vector<std::uint8_t> tags;
  friend bool operator==(const Probe&, const Probe&) = default;
};
BOOST_DESCRIBE_STRUCT(Probe, (), (id, label, port, note, code, weight, tags))

JsonStatus read_code(const JsonValue& v, std::uint64_t& out) {
  if (v.kind() != JsonKind::String) return std::unexpected(json_invalid_type(v, "a code"));
  out = std::stoull(v.as_string());
  return {};
}
void write_code(JsonWriter& w, std::uint64_t code) {
  w.value(std::to_string(code));
}

}  // namespace

template <>
struct JsonRecord<Probe> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct Probe";
  static constexpr UnknownMembers unknown = UnknownMembers::Refuse;
  static constexpr MemberRule rule(std::string_view m) {
    if (m == "id") return {.rename = "probe_id"};
    return {.defaulted = m == "label" || m == "tags", .when_absent = m == "port" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
  static constexpr std::tuple codecs{member_codec<&Probe::code>(&read_code, &write_code)};
};

namespace {
// A list the writer leaves out when it is empty, beside one it always writes.
struct Listing {
  std::vector<std::uint8_t> always;
  std::vector<std::uint8_t> if_any;
};
BOOST_DESCRIBE_STRUCT(Listing, (), (always, if_any))
}  // namespace

template <>
struct JsonRecord<Listing> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct Listing";
  static constexpr MemberRule rule(std::string_view m) {
    return m == "if_any" ? MemberRule{.defaulted = true, .when_absent = WhenAbsent::Omit} : MemberRule{};
  }
};

namespace {

std::expected<Probe, JsonError> read_probe(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  Probe p;
  if (auto r = read_record(*doc, p); !r) return std::unexpected(r.error());
  return p;
}

std::string write_probe(const Probe& p) {
  JsonWriter w;
  write_record(w, p);
  return w.take();
}

TEST(DescribedRecords, WriterFollowsTheRules) {
  EXPECT_EQ(write_probe(Probe{}), R"({"probe_id":0,"label":"none","note":null,"code":"0","weight":0.0,"tags":[]})");
  const Probe full{7, "x", 27015, "n", 42, 0.1f, {1, 2}};
  const std::string text = write_probe(full);
  EXPECT_EQ(text, R"({"probe_id":7,"label":"x","port":27015,"note":"n","code":"42","weight":0.1,"tags":[1,2]})");
  EXPECT_EQ(read_probe(text), full);
}

TEST(DescribedRecords, ReaderFollowsTheRules) {
  struct Row {
    const char* text;
    std::optional<Probe> want;  // none: the error below
    const char* error = "";
  };
  const Row rows[] = {
      {R"({"code":"5","weight":1,"probe_id":3})", Probe{3, "none", std::nullopt, std::nullopt, 5, 1.0f, {}}},
      {R"({"probe_id":3,"port":null,"note":null,"code":"5","weight":2})",
       Probe{3, "none", std::nullopt, std::nullopt, 5, 2.0f, {}}},
      {R"([3,"l",1,"n","5",2])", Probe{3, "l", 1, "n", 5, 2.0f, {}}},
      {R"({"id":3,"code":"5","weight":1})", std::nullopt,
       "unknown field `id`, expected one of `probe_id`, `label`, `port`, `note`, `code`, `weight`, `tags` at line 1 "
       "column 5"},
      {R"({"probe_id":3,"weight":1})", std::nullopt, "missing field `code` at line 1 column 25"},
      {R"({"probe_id":3,"code":5,"weight":1})", std::nullopt,
       "invalid type: integer, expected a code at line 1 column 22"},
      {R"({"probe_id":3,"label":null,"code":"5","weight":1})", std::nullopt,
       "invalid type: null, expected a string at line 1 column 26"},
      {R"({"probe_id":70000,"probe_id":1})", std::nullopt, "duplicate field `probe_id` at line 1 column 28"},
      {R"([3,"l"])", std::nullopt, "invalid length 2, expected struct Probe with 7 elements at line 1 column 7"},
      {R"("probe")", std::nullopt, "invalid type: string, expected struct Probe at line 1 column 7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = read_probe(row.text);
    if (row.want) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), row.error);
    }
  }
}

TEST(DescribedRecords, EmptyListLeftOutAndMembersIntoAnOpenObject) {
  const auto write = [](const Listing& l, bool beside_a_tag) {
    JsonWriter w;
    if (beside_a_tag) {
      w.begin_object();
      write_member(w, "type", std::string_view("listing"));
      write_record_members(w, l);
      w.end_object();
    } else {
      write_record(w, l);
    }
    return w.take();
  };
  EXPECT_EQ(write(Listing{}, false), R"({"always":[]})");
  EXPECT_EQ(write(Listing{{1}, {2, 3}}, false), R"({"always":[1],"if_any":[2,3]})");
  EXPECT_EQ(write(Listing{{}, {4}}, true), R"({"type":"listing","always":[],"if_any":[4]})");
  EXPECT_EQ(write(Listing{}, true), R"({"type":"listing","always":[]})");
}

}  // namespace
}  // namespace tervik::json
