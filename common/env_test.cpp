#include "common/env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>

#include "common/utf8.hpp"

namespace tervik {
namespace {

TEST(Utf8, ValidityTable) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x80\x83", true},       // em space
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // encoded surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(quote_text(r.text));
    EXPECT_EQ(is_valid_utf8(r.text), r.valid);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80"
                             "abc"
                             "\xC2\xA0\xE2\x80\xA8"),
            "abc");                                           // U+3000, U+00A0, U+2028
  EXPECT_EQ(trim_white_space("\xC2\x85z\xE1\x9A\x80"), "z");  // U+0085, U+1680
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_TRUE(
      contains_white_space("ab\xE2\x80\x80"
                           "cd"));
  EXPECT_FALSE(contains_white_space("abcd"));
}

TEST(Utf8, QuotesWithEscapes) {
  EXPECT_EQ(quote_text("7 s"), "\"7 s\"");
  EXPECT_EQ(quote_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_text("\t\r\n"), "\"\\t\\r\\n\"");
  EXPECT_EQ(quote_text(std::string("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  EXPECT_EQ(quote_text("\xC2\x9F\xC3\xA9"), "\"\\u{9f}\xC3\xA9\"");
  EXPECT_EQ(quote_text("a\xFF"), "\"a\\xFF\"");
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Env, CountsAsSetOnlyWhenUnicodeAndNotBlank) {
  MapEnvironment env{{"A", " v "}, {"BLANK", " \t "}, {"EMPTY", ""}, {"BAD", "\xFF"}, {"WS", "\xE3\x80\x80"}};
  EXPECT_EQ(read_set_var(env, "A"), " v ");  // kept untrimmed
  EXPECT_EQ(read_set_var(env, "BLANK"), std::nullopt);
  EXPECT_EQ(read_set_var(env, "EMPTY"), std::nullopt);
  EXPECT_EQ(read_set_var(env, "BAD"), std::nullopt);
  EXPECT_EQ(read_set_var(env, "WS"), std::nullopt);
  EXPECT_EQ(read_set_var(env, "MISSING"), std::nullopt);
  EXPECT_EQ(read_unicode_var(env, "EMPTY"), "");
  EXPECT_EQ(read_unicode_var(env, "BAD"), std::nullopt);
}

TEST(Env, NumberRule) {
  constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const Row rows[] = {
      {"0", u64max, 0},
      {"+7", u64max, 7},
      {"007", u64max, 7},
      {"4294967295", 0xFFFFFFFF, 4294967295u},
      {"4294967296", 0xFFFFFFFF, std::nullopt},
      {"18446744073709551615", u64max, u64max},
      {"18446744073709551616", u64max, std::nullopt},
      {"", u64max, std::nullopt},
      {"+", u64max, std::nullopt},
      {"-", u64max, std::nullopt},
      {"-1", u64max, std::nullopt},
      {"++1", u64max, std::nullopt},
      {"1 2", u64max, std::nullopt},
      {" 1", u64max, std::nullopt},
      {"4x", u64max, std::nullopt},
      {"0x10", u64max, std::nullopt},
      {"\xEF\xBC\x91", u64max, std::nullopt},  // full-width digit one
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_unsigned_decimal(r.text, r.max), r.value);
  }
}

TEST(Env, ListRuleSplitsTrimsAndSkipsEmptyItems) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_list_items("10.0.0.1:5000, ,10.0.0.2:5000"), (V{"10.0.0.1:5000", "10.0.0.2:5000"}));
  EXPECT_EQ(split_list_items(","), V{});
  EXPECT_EQ(split_list_items(", ,"), V{});
  EXPECT_EQ(split_list_items(" a \xE2\x80\x83, b"), (V{"a", "b"}));
  EXPECT_EQ(split_list_items("a,,b,"), (V{"a", "b"}));
}

TEST(Env, InvalidValueText) {
  EXPECT_EQ(invalid_value_text("TERVIK_HANDSHAKE_ATTEMPTS", "7 s"), "TERVIK_HANDSHAKE_ATTEMPTS: invalid value \"7 s\"");
  EXPECT_EQ(invalid_value_text("X", " \"q\"\n"), "X: invalid value \" \\\"q\\\"\\n\"");
}

TEST(Env, LayeredEnvironmentPrefersTheUpperLayerEvenWhenItsValueIsEmpty) {
  const MapEnvironment upper{{"A", "started"}, {"B", ""}};
  const LayeredEnvironment env(upper, MapEnvironment{{"A", "persisted"}, {"B", "persisted"}, {"C", "persisted"}});
  EXPECT_EQ(env.get("A"), "started");
  EXPECT_EQ(env.get("B"), "");  // present though empty: the lower value stays hidden
  EXPECT_EQ(read_set_var(env, "B"), std::nullopt);
  EXPECT_EQ(env.get("C"), "persisted");
  EXPECT_EQ(env.get("D"), std::nullopt);
}

TEST(Env, MapEnvironmentRefusesWhatAProcessCannotStore) {
  MapEnvironment map;
  EXPECT_FALSE(map.set("A", std::string("x\0y", 3)));
  EXPECT_FALSE(map.set("A=B", "x"));
  EXPECT_FALSE(map.set("", "x"));
  EXPECT_TRUE(map.set("A", ""));
  EXPECT_EQ(map.get("A"), "");

  ProcessEnvironment proc;
  EXPECT_EQ(proc.get("TERVIK_ENV_TEST_" + std::to_string(::getpid())), std::nullopt);
  EXPECT_EQ(proc.get(std::string("PATH\0", 5)), std::nullopt);
}

}  // namespace
}  // namespace tervik
