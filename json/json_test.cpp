#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tervik::json {
namespace {

TEST(JsonWriterFloat, SixtyFourBitForms) {
  struct Row {
    double value;
    const char* text;
  };
  const Row rows[] = {
      {12.0, "12.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {-3.25, "-3.25"},
      {2.5e-7, "2.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345.6, "123456789012345.6"},
      {1.5e16, "1.5e+16"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(json_f64(r.value), r.text);
  }
}

TEST(JsonWriterFloat, ThirtyTwoBitForms) {
  struct Row {
    float value;
    const char* text;
  };
  const Row rows[] = {
      {1.0f, "1.0"},
      {0.95f, "0.95"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},  // the float's own shortest digits, not those of its double widening
      {12.5f, "12.5"},
      {100.0f, "100.0"},
      {5.0f, "5.0"},
      {0.0015f, "0.0015"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {2e13f, "2e+13"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(json_f32(r.value), r.text);
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Row {
    std::string text;
    const char* json;
  };
  const Row rows[] = {
      {"a\nb\tc\x1f", R"("a\nb\tc\u001f")"},
      {"\xC3\xA9/", "\"\xC3\xA9/\""},  // é and the slash unchanged
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\b\f\r\x00\x7f", 5), "\"\\b\\f\\r\\u0000\x7f\""},
      {"", R"("")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    std::string out;
    append_json_string(out, r.text);
    EXPECT_EQ(out, r.json);
  }
}

TEST(JsonWriter, CompactDocumentWithCommasPlacedByTheWriter) {
  JsonWriter w;
  w.begin_object();
  write_member(w, "a", std::uint64_t{18446744073709551615u});
  w.key("list");
  w.begin_array();
  w.value(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  write_member_if(w, "absent", std::optional<std::uint32_t>{});
  write_member(w, "null_rule", std::optional<std::uint32_t>{});
  write_member(w, "f", 3.0);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"a":18446744073709551615,"list":[true,null,{},[]],"null_rule":null,"f":3.0})");
}

TEST(JsonParser, ValuesKindsAndPositions) {
  auto doc = parse_json(" {\"a\": [1, -2, 3.5, 18446744073709551616, -0, true, null, \"x\"],\n \"a\": {}} ");
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->kind(), JsonKind::Object);
  ASSERT_EQ(doc->members().size(), 2u);  // repeated members are kept for the record readers to refuse
  const auto& items = doc->members()[0].value.items();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0].kind(), JsonKind::Unsigned);
  EXPECT_EQ(items[0].as_unsigned(), 1u);
  EXPECT_EQ(items[1].kind(), JsonKind::Negative);
  EXPECT_EQ(items[1].as_negative(), -2);
  EXPECT_EQ(items[2].kind(), JsonKind::Float);
  EXPECT_EQ(items[3].kind(), JsonKind::Float);  // above u64: kept as a float
  EXPECT_EQ(items[4].kind(), JsonKind::Float);
  EXPECT_TRUE(std::signbit(items[4].as_float()));
  EXPECT_EQ(items[7].as_string(), "x");
  EXPECT_EQ(items[7].pos(), (JsonPos{1, 61}));
  EXPECT_EQ(doc->members()[1].key_pos, (JsonPos{2, 4}));
  EXPECT_EQ(doc->pos(), (JsonPos{2, 9}));
}

TEST(JsonParser, NumberEdges) {
  auto u64max = parse_json("18446744073709551615");
  ASSERT_TRUE(u64max);
  EXPECT_EQ(u64max->as_unsigned(), std::numeric_limits<std::uint64_t>::max());
  auto i64min = parse_json("-9223372036854775808");
  ASSERT_TRUE(i64min);
  EXPECT_EQ(i64min->kind(), JsonKind::Negative);
  EXPECT_EQ(i64min->as_negative(), std::numeric_limits<std::int64_t>::min());
  auto below = parse_json("-9223372036854775809");
  ASSERT_TRUE(below);
  EXPECT_EQ(below->kind(), JsonKind::Float);
  auto tiny = parse_json("-1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->as_float(), 0.0);
  EXPECT_TRUE(std::signbit(tiny->as_float()));
  auto small = parse_json("0.0000e-999999999");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->as_float(), 0.0);
  auto exact = parse_json("0.1");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->as_float(), 0.1);
}

TEST(JsonParser, StringsUnescapeAndValidate) {
  auto s = parse_json(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->as_string(), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  auto raw = parse_json("\"\xE2\x82\xAC\"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->as_string(), "\xE2\x82\xAC");
}

TEST(JsonParser, SyntaxErrorsWithLineAndColumn) {
  struct Row {
    std::string text;
    const char* error;
  };
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto doc = parse_json(r.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().to_string(), r.error);
  }
}

TEST(JsonParser, DepthLimitHoldsForDeepInputWithoutExhaustingTheStack) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json(nested(kJsonMaxDepth, '[', ']')));
  auto too_deep = parse_json(nested(kJsonMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (std::size_t i = 0; i < kJsonMaxDepth + 1; ++i) objects += "{\"a\":";
  auto deep_objects = parse_json(objects);
  ASSERT_FALSE(deep_objects);
  EXPECT_EQ(deep_objects.error().message, "recursion limit exceeded");

  auto flood = parse_json(std::string(65'000, '['));
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().message, "recursion limit exceeded");
}

TEST(JsonError, PrintedForm) {
  const JsonError e("missing field `a\"b`", JsonPos{2, 7});
  EXPECT_EQ(debug_string(e), R"(Error("missing field `a\"b`", line: 2, column: 7))");
  EXPECT_EQ(JsonError("no position").to_string(), "no position");
}

// ---- Reading helpers -----------------------------------------------------------------------------------

std::string read_error(const std::string& text, JsonStatus (*reader)(const JsonValue&)) {
  auto doc = parse_json(text);
  if (!doc) return "parse: " + doc.error().to_string();
  auto r = reader(*doc);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(JsonValues, IntegerRangesAndFloatConversions) {
  struct Row {
    const char* text;
    const char* result;  // "ok" or the error text
  };
  const Row u16_rows[] = {
      {"65535", "ok"},
      {"0", "ok"},
      {"65536", "invalid value: 65536, expected u16 at line 1 column 5"},
      {"-1", "invalid value: -1, expected u16 at line 1 column 2"},
      {"-0", "invalid value: -0, expected u16 at line 1 column 2"},
      {"-18446744073709551616", "invalid value: -18446744073709551616, expected u16 at line 1 column 21"},
      {"2.0", "invalid type: floating point, expected u16 at line 1 column 3"},
      {"1e2", "invalid type: floating point, expected u16 at line 1 column 3"},
      {"\"5\"", "invalid type: string, expected u16 at line 1 column 3"},
      {"null", "invalid type: null, expected u16 at line 1 column 4"},
      {"true", "invalid type: boolean, expected u16 at line 1 column 4"},
  };
  for (const auto& r : u16_rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(read_error(r.text,
                         [](const JsonValue& v) -> JsonStatus {
                           std::uint16_t x = 0;
                           return read_json(v, x);
                         }),
              r.result);
  }
  std::uint64_t big = 0;
  ASSERT_TRUE(read_json(*parse_json("18446744073709551615"), big));
  EXPECT_EQ(big, std::numeric_limits<std::uint64_t>::max());
  // Beyond 64 bits, or -0, a number written as an integer is still an integer: out of range, not of another type.
  EXPECT_EQ(read_json(*parse_json("18446744073709551616"), big).error().message,
            "invalid value: 18446744073709551616, expected u64");
  EXPECT_EQ(read_json(*parse_json("-0"), big).error().message, "invalid value: -0, expected u64");
  EXPECT_EQ(read_json(*parse_json("-0.0"), big).error().message, "invalid type: floating point, expected u64");
  std::uint32_t u32 = 0;
  EXPECT_EQ(read_json(*parse_json("4294967296"), u32).error().message, "invalid value: 4294967296, expected u32");

  double d = 0;
  ASSERT_TRUE(read_json(*parse_json("3"), d));
  EXPECT_EQ(d, 3.0);
  ASSERT_TRUE(read_json(*parse_json("-3"), d));
  EXPECT_EQ(d, -3.0);
  EXPECT_EQ(read_json(*parse_json("\"3\""), d).error().message, "invalid type: string, expected f64");

  float f = 0;
  ASSERT_TRUE(read_json(*parse_json("12"), f));
  EXPECT_EQ(f, 12.0f);
  ASSERT_TRUE(read_json(*parse_json("1e39"), f));
  EXPECT_TRUE(std::isinf(f) && f > 0);
  ASSERT_TRUE(read_json(*parse_json("-1e-50"), f));
  EXPECT_TRUE(f == 0.0f && std::signbit(f));
  ASSERT_TRUE(read_json(*parse_json("16777217"), f));  // integer to the nearest float directly
  EXPECT_EQ(f, 16777216.0f);
}

TEST(JsonValues, IntegerBeyond64BitsRoundsOnceToFloat) {
  // 2^65 + 2^41 + 1 lies just above the midpoint between 2^65 and the next float; through the double it
  // would land on the midpoint exactly and then round to even, down to 2^65.
  const float above = std::ldexp(1.0f + 0x1p-23f, 65);
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* text;
    float want;
  };
  const Row rows[] = {
      {"36893490346442358785", above},
      {"-36893490346442358785", -above},
      {"36893490346442358784", std::ldexp(1.0f, 65)},  // the midpoint itself rounds to even
      {"340282346638528859811704183484516925440", std::numeric_limits<float>::max()},
      {"340282356779733661637539395458142568448", inf},  // half an ulp above the largest float
      {"400000000000000000000000000000000000000", inf},
      {"-400000000000000000000000000000000000000", -inf},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto v = parse_json(row.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind(), JsonKind::Float);
    float f = 0;
    ASSERT_TRUE(read_json(*v, f));
    EXPECT_EQ(f, row.want);
  }
}

TEST(JsonValues, TypeErrorsNameTheKindNeverTheValue) {
  std::string s;
  auto r = read_json(*parse_json("12345678901234567890"), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer, expected a string");
  SecretString secret;
  std::uint32_t n = 0;
  auto r2 = read_json(*parse_json("\"0123456789abcdef-secret\""), n);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message.find("secret"), std::string::npos);
  EXPECT_EQ(r2.error().message, "invalid type: string, expected u32");
  ASSERT_TRUE(read_json(*parse_json("\"k\""), secret));
  EXPECT_EQ(secret.expose(), "k");
}

struct Sample {
  std::uint32_t id = 0;
  std::string name;
  std::optional<double> score;
  std::string transport = "udp";
  std::vector<std::uint16_t> ports;
};

JsonStatus read_sample(const JsonValue& v, Sample& s, UnknownMembers unknown) {
  return RecordReader("struct Sample", unknown)
      .required("id", s.id)
      .required("name", s.name)
      .optional("score", s.score)
      .defaulted("transport", s.transport)
      .defaulted("ports", s.ports)
      .read(v);
}

struct SampleRow {
  const char* text;
  const char* result;
};

void check_sample_rows(std::span<const SampleRow> rows, UnknownMembers unknown) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto doc = parse_json(r.text);
    ASSERT_TRUE(doc) << doc.error().to_string();
    Sample s;
    auto got = read_sample(*doc, s, unknown);
    EXPECT_EQ(got ? std::string("ok") : got.error().to_string(), r.result);
  }
}

TEST(JsonRecords, ObjectAndArrayForms) {
  const SampleRow rows[] = {
      {R"({"id":1,"name":"a"})", "ok"},
      {R"({"ports":[1],"extra":{"x":[1,2]},"transport":"tcp","score":null,"name":"a","id":1})", "ok"},
      {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":1,"id":2,"name":"a"})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":null,"name":"a"})", "invalid type: null, expected u32 at line 1 column 10"},
      {R"({"id":1,"name":"a","transport":null})", "invalid type: null, expected a string at line 1 column 35"},
      // Errors met while members are read come before a missing member.
      {R"({"name":5})", "invalid type: integer, expected a string at line 1 column 9"},
      {R"({"ports":[1,70000]})", "invalid value: 70000, expected u16 at line 1 column 17"},
      {R"([1,"a"])", "ok"},
      {R"([1,"a",null,"tcp",[]])", "ok"},
      {R"([1])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"([1,"a",null,"tcp",[],6])", "invalid length 6, expected 5 elements in sequence at line 1 column 23"},
      {R"("id")", "invalid type: string, expected struct Sample at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
  };
  check_sample_rows(rows, UnknownMembers::Skip);
}

TEST(JsonRecords, ClosedRecordRefusesUnknownMembers) {
  const SampleRow rows[] = {
      {R"({"id":1,"name":"a"})", "ok"},
      {R"({"id":1,"nome":"a"})",
       "unknown field `nome`, expected one of `id`, `name`, `score`, `transport`, `ports` at line 1 column 14"},
  };
  check_sample_rows(rows, UnknownMembers::Refuse);
}

TEST(JsonRecords, ValuesLandInTheirTargets) {
  Sample s;
  ASSERT_TRUE(read_sample(*parse_json(R"({"score":3,"name":"n","id":9,"ports":[1,2]})"), s, UnknownMembers::Skip));
  EXPECT_EQ(s.id, 9u);
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.score, 3.0);
  EXPECT_EQ(s.transport, "udp");
  EXPECT_EQ(s.ports, (std::vector<std::uint16_t>{1, 2}));
  Sample a;
  ASSERT_TRUE(read_sample(*parse_json(R"([9,"n",3,"tcp"])"), a, UnknownMembers::Skip));
  EXPECT_EQ(a.score, 3.0);
  EXPECT_EQ(a.transport, "tcp");
}

constexpr EnumVariant kScope[] = {{"auto", false}, {"continent", true}, {"fixed_pop", true}};

TEST(JsonEnums, ExternallyTaggedForms) {
  struct Row {
    const char* text;
    int index;  // -1: error
    const char* error;
  };
  const Row rows[] = {
      {R"("auto")", 0, ""},
      {R"({"auto":null})", 0, ""},
      {R"({"auto":{}})", 0, ""},
      {R"({"continent":"EU"})", 1, ""},
      {R"("Auto")", -1, "unknown variant `Auto`, expected one of `auto`, `continent`, `fixed_pop` at line 1 column 6"},
      {R"("continent")", -1, "invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"({})", -1, "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"auto":null,"continent":"x"})", -1,
       "invalid value: map, expected map with a single key at line 1 column 29"},
      {R"({"auto":1})", -1, "invalid type: integer, expected unit variant at line 1 column 9"},
      {R"({" auto":null})", -1,
       "unknown variant ` auto`, expected one of `auto`, `continent`, `fixed_pop` at line 1 column 8"},
      {R"(1)", -1, "invalid type: integer, expected string or map at line 1 column 1"},
      {R"([])", -1, "invalid type: sequence, expected string or map at line 1 column 2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = read_enum(*parse_json(r.text), kScope);
    if (r.index < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), r.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->index, static_cast<std::size_t>(r.index));
      EXPECT_EQ(got->data != nullptr, r.index == 1);
    }
  }
  constexpr std::string_view kState[] = {"active", "draining", "closed"};
  EXPECT_EQ(read_unit_enum(*parse_json("1"), kState, true).value(), 1u);
  EXPECT_FALSE(read_unit_enum(*parse_json("3"), kState, true));
  EXPECT_FALSE(read_unit_enum(*parse_json("1"), kState));
}

TEST(JsonEnums, InternallyTaggedTagLookup) {
  constexpr std::string_view kModes[] = {"direct", "relay"};
  struct Row {
    const char* text;
    int index;
    const char* error;
  };
  const Row rows[] = {
      {R"({"mode":"relay","relay_id":7})", 1, ""},
      {R"({"relay_id":7,"mode":"relay"})", 1, ""},
      {R"(["direct"])", 0, ""},
      {R"({"relay_id":7})", -1, "missing field `mode` at line 1 column 14"},
      {R"({"mode":"direct","mode":"direct"})", -1, "duplicate field `mode` at line 1 column 23"},
      {R"({"mode":"Relay"})", -1, "unknown variant `Relay`, expected one of `direct`, `relay` at line 1 column 15"},
      {R"({"mode":1})", -1, "invalid type: integer, expected variant identifier at line 1 column 9"},
      {R"([])", -1, "missing field `mode` at line 1 column 2"},
      {R"("relay")", -1, "invalid type: string, expected internally tagged enum RoutePath at line 1 column 7"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = read_tag(*parse_json(r.text), "mode", kModes, "internally tagged enum RoutePath");
    if (r.index < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), r.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->index, static_cast<std::size_t>(r.index));
    }
  }
  // The variant's members are then read without the tag, also from a closed record.
  std::uint32_t relay_id = 0;
  auto doc = parse_json(R"({"relay_id":7,"mode":"relay"})");
  EXPECT_TRUE(RecordReader("struct variant RoutePath::Relay", UnknownMembers::Refuse)
                  .required("relay_id", relay_id)
                  .ignore("mode")
                  .read(*doc));
  EXPECT_EQ(relay_id, 7u);
}

TEST(JsonDecode, MapsKeepKeyOrderAndTheLaterRepeat) {
  using Map = std::map<std::string, std::uint32_t>;
  auto m = decode_json<Map>(R"({"b":1,"B":2,"a":3,"b":4})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Map{{"B", 2}, {"a", 3}, {"b", 4}}));
  EXPECT_EQ(decode_json<Map>("[]").error().message, "invalid type: sequence, expected a map");
}

TEST(JsonDecode, WholeDocument) {
  auto v = decode_json<std::vector<std::uint32_t>>(" [1, 2] ");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::uint32_t>{1, 2}));
  auto bad = decode_json<std::vector<std::uint32_t>>("[1] 2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "trailing characters");
}

TEST(JsonDecode, PairsAreArraysOfExactlyTwo) {
  using Pair = std::pair<std::uint32_t, std::uint16_t>;
  const auto ok = decode_json<std::vector<Pair>>("[[1,2],[4294967295,65535]]");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, (std::vector<Pair>{{1, 2}, {4294967295u, 65535}}));

  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"[[1,2],\n [3,4,5]]", "invalid length 3, expected a tuple of size 2 at line 2 column 8"},
      {"[[]]", "invalid length 0, expected a tuple of size 2 at line 1 column 3"},
      {"[{\"a\":1}]", "invalid type: map, expected a tuple of size 2 at line 1 column 8"},
      {"[null]", "invalid type: null, expected a tuple of size 2 at line 1 column 5"},
      {"[[1,\"x\"]]", "invalid type: string, expected u16 at line 1 column 7"},
      {"[[1,65536]]", "invalid value: 65536, expected u16 at line 1 column 9"},
      {"[[-1,2]]", "invalid value: -1, expected u32 at line 1 column 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = decode_json<std::vector<Pair>>(row.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), row.error);
  }
}

}  // namespace
}  // namespace tervik::json

namespace tervik::json {
namespace {

TEST(JsonWriter, ParsedValueWrittenBackCompactly) {
  auto doc =
      parse_json(" { \"a\" : [ 1 , -2 , 3.50 , -0 , 1E2 , 18446744073709551616 , \"\\u00e9\\n\" ] ,\n \"a\" : { } } ");
  ASSERT_TRUE(doc);
  EXPECT_EQ(to_json(*doc), "{\"a\":[1,-2,3.5,-0.0,100.0,1.8446744073709552e+19,\"\xC3\xA9\\n\"],\"a\":{}}");
}

}  // namespace
}  // namespace tervik::json

namespace tervik::json {
namespace {

// The texts that depend on where a value was read from: both wordings come from the one reader.
TEST(JsonDecode, TextAndBufferedWordings) {
  constexpr std::string_view kNames[] = {"best_relay", "manual_pin"};
  struct Row {
    const char* text;
    JsonSource source;
    const char* error;  // nullptr: reads as index 1
  };
  const Row rows[] = {
      {R"("manual_pin")", JsonSource::Text, nullptr},
      {R"({"manual_pin":null})", JsonSource::Text, nullptr},
      {R"({"manual_pin":{}})", JsonSource::Buffered, nullptr},
      {R"({"manual_pin":{}})", JsonSource::Text, "invalid type: map, expected unit at line 1 column 16"},
      {"2", JsonSource::Text, "expected value at line 1 column 1"},
      {"[]", JsonSource::Text, "expected value at line 1 column 2"},
      {"null", JsonSource::Text, "expected value at line 1 column 4"},
      {"2", JsonSource::Buffered, "invalid type: integer, expected string or map at line 1 column 1"},
      {R"("Manual_pin")", JsonSource::Text,
       "unknown variant `Manual_pin`, expected one of `best_relay`, `manual_pin` at line 1 column 12"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto doc = parse_json(row.text);
    ASSERT_TRUE(doc);
    const auto got = read_unit_enum(*doc, kNames, row.source);
    if (row.error == nullptr) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), row.error);
    }
  }
}

TEST(JsonDecode, TuplesAndArrayFormsPastTheirEnd) {
  struct Row {
    const char* text;
    JsonSource source;
    const char* error;
  };
  const Row rows[] = {
      {"[1,7,9]", JsonSource::Text, "trailing characters at line 1 column 6"},
      {"[1,7,9]", JsonSource::Buffered, "invalid length 3, expected 2 elements in sequence at line 1 column 6"},
      {"[1]", JsonSource::Text, "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {"[1]", JsonSource::Buffered, "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {"7", JsonSource::Buffered, "invalid type: integer, expected a tuple of size 2 at line 1 column 1"},
      {"[256,7]", JsonSource::Text, "invalid value: 256, expected u8 at line 1 column 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto doc = parse_json(row.text);
    ASSERT_TRUE(doc);
    std::pair<std::uint8_t, std::uint32_t> pair;
    const auto got = read_tuple2(*doc, pair, row.source);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), row.error);
  }
  const auto ok = parse_json("[255,9]");
  std::pair<std::uint8_t, std::uint32_t> pair;
  ASSERT_TRUE(read_tuple2(*ok, pair, JsonSource::Text));
  EXPECT_EQ(pair, (std::pair<std::uint8_t, std::uint32_t>{255, 9}));

  // A record's array form: the extra element, and an optional member the array form must still reach.
  const auto read = [](const char* text, JsonSource source) {
    std::uint32_t a = 0;
    std::optional<std::uint32_t> b, c;
    auto doc = parse_json(text);
    return RecordReader("struct R", UnknownMembers::Refuse, source)
        .required("a", a)
        .optional("b", b)
        .required_in_array()
        .optional("c", c)
        .read(*doc);
  };
  EXPECT_EQ(read("[1,2,3,4]", JsonSource::Text).error().to_string(), "trailing characters at line 1 column 8");
  EXPECT_EQ(read("[1,2,3,4]", JsonSource::Buffered).error().to_string(),
            "invalid length 4, expected 3 elements in sequence at line 1 column 9");
  EXPECT_EQ(read("[1]", JsonSource::Text).error().to_string(),
            "invalid length 1, expected struct R with 3 elements at line 1 column 3");
  EXPECT_TRUE(read("[1,2]", JsonSource::Text));
  EXPECT_TRUE(read(R"({"a":1})", JsonSource::Text));
}

TEST(JsonDecode, MapsKeyedByU32) {
  using Map = std::map<std::uint32_t, std::uint8_t>;
  const auto ok = decode_json<Map>(R"({"10":1,"9":2,"10":3,"0":4})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, (Map{{0, 4}, {9, 2}, {10, 3}}));
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {R"({"x7":1})", "invalid value: expected key to be a number in quotes at line 1 column 5"},
      {R"({"":1})", "invalid value: expected key to be a number in quotes at line 1 column 3"},
      {R"({"4294967296":1})", "invalid value: 4294967296, expected u32 at line 1 column 13"},
      {R"({"-1":1})", "invalid value: -1, expected u32 at line 1 column 5"},
      {R"({"7x":1})", "invalid number at line 1 column 5"},
      {R"({"07":1})", "invalid number at line 1 column 5"},
      {R"({"-":1})", "invalid number at line 1 column 4"},
      {R"({"1.5":1})", "invalid type: floating point, expected u32 at line 1 column 6"},
      {R"({"1":300})", "invalid value: 300, expected u8 at line 1 column 8"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = decode_json<Map>(row.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), row.error);
  }
}

TEST(JsonDecode, TagsByIndexAndErrorsWithoutPosition) {
  constexpr std::string_view kKinds[] = {"on_net", "standard", "overflow", "exclude_if_not_better"};
  const auto tag = [&](const char* text, bool allow_index) {
    auto doc = parse_json(text);
    return read_tag(*doc, "kind", kKinds, "internally tagged enum RelayTier", allow_index);
  };
  EXPECT_EQ(tag(R"({"kind":2})", true)->index, 2u);
  EXPECT_EQ(tag(R"({"kind":4})", true).error().message, "invalid value: integer, expected variant index 0 <= i < 4");
  EXPECT_EQ(tag(R"({"kind":-1})", true).error().message, "invalid type: integer, expected variant identifier");
  EXPECT_EQ(tag(R"({"kind":2})", false).error().message, "invalid type: integer, expected variant identifier");

  const JsonError e("missing field `a`", JsonPos{2, 7});
  EXPECT_EQ(e.without_position().to_string(), "missing field `a`");
  EXPECT_FALSE(e.without_position().has_position());
}

}  // namespace
}  // namespace tervik::json
