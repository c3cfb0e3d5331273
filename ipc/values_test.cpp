#include <gtest/gtest.h>

#include <string>

#include "ipc/error.hpp"
#include "ipc/values.hpp"
#include "json/reader.hpp"

namespace tervik::ipc {
namespace {

template <class T>
std::string read_result(std::string_view text, T& out) {
  auto doc = json::parse_json(text);
  if (!doc) return "parse: " + doc.error().to_string();
  auto r = read_json(*doc, out);
  return r ? std::string("ok") : r.error().message;
}

TEST(RoutePreferenceValues, ExitScopeReading) {
  struct Row {
    const char* text;
    const char* result;
    ExitScope value;
    bool valid;
  };
  const Row rows[] = {
      {R"("auto")", "ok", ExitScope::automatic(), true},
      {R"({"auto":null})", "ok", ExitScope::automatic(), true},
      {R"({"auto":{}})", "ok", ExitScope::automatic(), true},
      {R"({"fixed_pop":7})", "ok", ExitScope::fixed_pop(7), true},
      {R"({"fixed_pop":0})", "ok", ExitScope::fixed_pop(0), false},
      {R"({"continent":"EU"})", "ok", ExitScope::continent("EU"), true},
      {R"({"region":" sa-east_1 "})", "ok", ExitScope::region(" sa-east_1 "), true},  // stored untrimmed
      {R"({"continent":"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG"})", "ok",
       ExitScope::continent("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG"), false},  // 33 letters
      {R"({"continent":"North America"})", "ok", ExitScope::continent("North America"), false},
      {R"({"region":""})", "ok", ExitScope::region(""), false},
      {R"({"fixed_pop":4294967296})", "invalid value: 4294967296, expected u32", {}, false},
      {R"({"fixed_pop":-1})", "invalid value: -1, expected u32", {}, false},
      {R"("continent")", "invalid type: unit variant, expected newtype variant", {}, false},
      {R"({"region":"EU","continent":"EU"})", "invalid value: map, expected map with a single key", {}, false},
      {R"({})", "invalid value: map, expected map with a single key", {}, false},
      {R"("Auto")", "unknown variant `Auto`, expected one of `auto`, `continent`, `region`, `fixed_pop`", {}, false},
      {R"(7)", "invalid type: integer, expected string or map", {}, false},
      {R"({"continent":7})", "invalid type: integer, expected a string", {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    ExitScope got;
    ASSERT_EQ(read_result(r.text, got), r.result);
    if (std::string_view(r.result) == "ok") {
      EXPECT_EQ(got, r.value);
      EXPECT_EQ(validate_exit_scope(got), r.valid);
    }
  }
}

TEST(RoutePreferenceValues, DualRouteAndMultiInternetReading) {
  DualRouteMode d{};
  EXPECT_EQ(read_result(R"("adaptive")", d), "ok");
  EXPECT_EQ(d, DualRouteMode::Adaptive);
  EXPECT_EQ(read_result(R"({"always":{}})", d), "ok");
  EXPECT_EQ(d, DualRouteMode::Always);
  EXPECT_EQ(read_result(R"("Adaptive")", d), "unknown variant `Adaptive`, expected one of `off`, `adaptive`, `always`");
  EXPECT_EQ(read_result(R"({"off":1})", d), "invalid type: integer, expected unit variant");

  MultiInternetMode m;
  EXPECT_EQ(read_result(R"({"interface":"Wi-Fi 2"})", m), "ok");
  EXPECT_EQ(m, MultiInternetMode::interface("Wi-Fi 2"));
  EXPECT_EQ(read_result(R"("auto")", m), "ok");
  EXPECT_EQ(m, MultiInternetMode::automatic());
  EXPECT_EQ(read_result(R"("interface")", m), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_result(R"(" off")", m), "unknown variant ` off`, expected one of `off`, `auto`, `interface`");
}

TEST(RoutePreferenceValues, WrittenAndPrintedForms) {
  struct Row {
    std::string json;
    std::string printed;
  };
  const Row rows[] = {
      {json::to_json(ExitScope::automatic()), debug_string(ExitScope::automatic())},
      {json::to_json(ExitScope::continent("S\"A")), debug_string(ExitScope::continent("S\"A"))},
      {json::to_json(ExitScope::region("EU")), debug_string(ExitScope::region("EU"))},
      {json::to_json(ExitScope::fixed_pop(7)), debug_string(ExitScope::fixed_pop(7))},
      {json::to_json(DualRouteMode::Off), debug_string(DualRouteMode::Off)},
      {json::to_json(DualRouteMode::Always), debug_string(DualRouteMode::Always)},
      {json::to_json(MultiInternetMode::automatic()), debug_string(MultiInternetMode::automatic())},
      {json::to_json(MultiInternetMode::interface("eth0")), debug_string(MultiInternetMode::interface("eth0"))},
  };
  const Row expected[] = {
      {R"("auto")", "Auto"},
      {R"({"continent":"S\"A"})", R"(Continent("S\"A"))"},
      {R"({"region":"EU"})", R"(Region("EU"))"},
      {R"({"fixed_pop":7})", "FixedPop(7)"},
      {R"("off")", "Off"},
      {R"("always")", "Always"},
      {R"("auto")", "Auto"},
      {R"({"interface":"eth0"})", R"(Interface("eth0"))"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].json, expected[i].json);
    EXPECT_EQ(rows[i].printed, expected[i].printed);
  }
  EXPECT_EQ(debug_string(std::optional<ExitScope>(ExitScope::region("EU"))), R"(Some(Region("EU")))");
  EXPECT_EQ(debug_string(std::optional<ExitScope>()), "None");
}

TEST(ConnectionIds, TextFormsBothWays) {
  struct Row {
    const char* text;
    std::uint64_t id;
    const char* error;
  };
  const Row rows[] = {
      {"0x00ff", 255, nullptr},
      {"0x0xff", 255, nullptr},
      {"ff", 255, nullptr},
      {"+ff", 255, nullptr},
      {" FF\t", 255, nullptr},
      {"\xC2\xA0"
       "ff\xE3\x80\x80",
       255, nullptr},  // Unicode white space is trimmed too
      {"1", 1, nullptr},
      {"ffffffffffffffff", 0xffffffffffffffffULL, nullptr},
      {"0X1F", 0, "invalid digit found in string"},
      {"-1", 0, "invalid digit found in string"},
      {"+", 0, "invalid digit found in string"},
      {"g", 0, "invalid digit found in string"},
      {"++1", 0, "invalid digit found in string"},
      {"", 0, "connection_id must be 1..=16 hex digits"},
      {"0x", 0, "connection_id must be 1..=16 hex digits"},
      {"00000000000000001", 0, "connection_id must be 1..=16 hex digits"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = parse_connection_id(r.text);
    if (r.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), r.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, r.id);
    }
  }
  EXPECT_EQ(format_connection_id(1), "0000000000000001");
  EXPECT_EQ(format_connection_id(31), "000000000000001f");
  std::uint64_t id = 0;
  auto doc = json::parse_json("255");
  EXPECT_EQ(read_connection_id(*doc, id).error().message, "invalid type: integer, expected a string");
}

TEST(Addresses, JsonForms) {
  struct Row {
    const char* json;
    const char* error;  // nullptr: read, and written back as the same text
  };
  const Row rows[] = {
      {R"("127.0.0.1:41100")", nullptr},
      {R"("[fe80::1%3]:27015")", nullptr},
      {R"("[::1]:443")", nullptr},
      {R"("01.2.3.4:80")", "invalid socket address syntax"},
      {R"("1.2.3.4")", "invalid socket address syntax"},
      {R"("localhost:80")", "invalid socket address syntax"},
      {R"(" 1.2.3.4:80")", "invalid socket address syntax"},
      {R"(80)", "invalid type: integer, expected socket address"},
      {R"({"ip":"1.2.3.4"})", "invalid type: map, expected socket address"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    SocketAddress a;
    const std::string got = read_result(r.json, a);
    if (r.error == nullptr) {
      ASSERT_EQ(got, "ok");
      EXPECT_EQ(json::to_json(a), r.json);
    } else {
      EXPECT_EQ(got, r.error);
    }
  }

  struct Ipv4Row {
    const char* text;
    bool ok;
  };
  const Ipv4Row ipv4_rows[] = {{"192.168.1.20", true}, {"0.0.0.0", true},      {"10.0.0.256", false},
                               {"10.0.0", false},      {"10.0.0.1.2", false},  {"010.0.0.1", false},
                               {"::1", false},         {"10.0.0.1:80", false}, {"", false}};
  for (const auto& r : ipv4_rows) {
    SCOPED_TRACE(r.text);
    const auto a = parse_ipv4_text(r.text);
    ASSERT_EQ(a.has_value(), r.ok);
    if (a) {
      EXPECT_EQ(format_ipv4_text(*a), r.text);
    }
  }
}

}  // namespace
}  // namespace tervik::ipc
