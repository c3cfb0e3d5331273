#include "safety/game_rule_match.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tervik::safety {
namespace {

using Strings = std::vector<std::string>;

ProcessRuleSet rules(std::string id, const std::string& exe, const std::string& origin) {
  const Strings exes{exe};
  const Strings origins{origin};
  return build_process_rules(std::move(id), exes, origins);
}

GameEvent started(std::uint32_t pid, std::string profile) {
  return {GameEvent::Kind::Started, pid, std::move(profile), "/x", 1};
}

TEST(GameRuleMatch, WalksTheTableOnce) {
  GameRuleTable table;
  const Strings paths{"/other/bin/game", "/lib/a/bin/game"};
  TrackedProcesses none;
  EXPECT_FALSE(GameRuleMatches(table, paths, {1, 1}, none).next()) << "empty table";

  table.emplace("a", rules("a", "game", "a/bin/game"));
  table.emplace("b", rules("b", "game", "bin/game"));
  table.emplace("c", rules("c", "other", "bin/other"));
  GameRuleMatches walk(table, paths, {1, 1}, none);
  std::vector<GameRuleMatch> got;
  while (auto m = walk.next()) got.push_back(*m);
  EXPECT_FALSE(walk.next()) << "finished stays finished";
  std::ranges::sort(got, {}, &GameRuleMatch::game_id);  // table order carries no meaning
  // Each rule yields once, with the first candidate path it accepts.
  EXPECT_EQ(got, (std::vector<GameRuleMatch>{{"a", "/lib/a/bin/game"}, {"b", "/other/bin/game"}}));
  EXPECT_TRUE(find_matching_game_rules(table, {}, {1, 1}, none).empty()) << "no candidate paths";
}

TEST(GameRuleMatch, SkipsGamesRecordedForTheSameInstanceOnly) {
  GameRuleTable table;
  table.emplace("a", rules("a", "game", "bin/game"));
  table.emplace("b", rules("b", "game", "bin/game"));
  const Strings paths{"/x/bin/game"};
  TrackedProcesses recorded;
  recorded[{7, 100}] = {started(7, "a")};
  recorded[{8, 100}] = {started(8, "b")};
  struct Case {
    ProcessKey key;
    Strings games;
    const char* why;
  } cases[] = {
      {{7, 100}, {"b"}, "a is recorded for this instance"},
      {{7, 101}, {"a", "b"}, "same pid, another start: a reused pid"},
      {{9, 100}, {"a", "b"}, "recorded for other processes only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Strings games;
    for (const auto& m : find_matching_game_rules(table, paths, c.key, recorded)) games.push_back(m.game_id);
    std::ranges::sort(games);
    EXPECT_EQ(games, c.games);
  }
}

}  // namespace
}  // namespace tervik::safety
