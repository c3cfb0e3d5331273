#include "safety/game_id.hpp"

#include <gtest/gtest.h>

namespace tervik::safety {
namespace {

std::vector<catalog::GameProfile> two_games() {
  catalog::GameProfile second;
  second.id = "Mixed";
  second.name = "Second Game";
  second.executables = {"second.exe"};
  std::vector<catalog::GameProfile> games(catalog::compiled_game_profiles().begin(),
                                          catalog::compiled_game_profiles().end());
  games.push_back(second);
  return games;
}

TEST(GameId, LookupMapsEveryNameOfAKnownGame) {
  struct Case {
    std::string text;
    std::string id;
  } cases[] = {
      {"cs2", "cs2"},
      {"CS2", "cs2"},
      {" \t Counter-Strike 2\xE3\x80\x80", "cs2"},
      {"COUNTER-STRIKE 2", "cs2"},
      {"cs2.exe", "cs2"},
      {"CS2.EXE", "cs2"},
      {"cs2 ", "cs2"},
      {"Mixed", "mixed"},  // an id compares byte for byte after lower-casing: "mixed" is not "Mixed"
      {"SECOND.exe", "Mixed"},
      {"second game", "Mixed"},
      {" Other Game ", "other game"},
      {"\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole"},                                                  // É → é
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ → i + combining dot: the text grows
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ → σας (final sigma)
      {"", ""},
  };
  const auto games = two_games();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lookup_game_id(c.text, games), c.id);
  }
  EXPECT_EQ(lookup_game_id("CS2", {}), "cs2");
  // By default only the compiled profiles name games.
  EXPECT_EQ(lookup_game_id("Counter-Strike 2"), "cs2");
  EXPECT_EQ(lookup_game_id("Second Game"), "second game");
}

TEST(GameId, LowerCasingIsFullUnicode) {
  EXPECT_EQ(unicode_lower("ABC \xC3\x84\xC3\x96\xC3\x9C \xD0\x96"), "abc \xC3\xA4\xC3\xB6\xC3\xBC \xD0\xB6");
  EXPECT_EQ(unicode_lower("a\xFF"
                          "B"),
            "a\xEF\xBF\xBD"
            "b");  // not UTF-8: U+FFFD first
  const std::string long_dots(1000, 'A');
  EXPECT_EQ(unicode_lower(long_dots), std::string(1000, 'a'));
  std::string many_i;
  for (int i = 0; i < 100; ++i) many_i += "\xC4\xB0";
  EXPECT_EQ(unicode_lower(many_i).size(), 300u);
}

TEST(GameId, TruncateAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xC3\xA9", 2, "a"},  // é would be split
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 3, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate_utf8(c.text, c.max), c.out);
  }
}

}  // namespace
}  // namespace tervik::safety
