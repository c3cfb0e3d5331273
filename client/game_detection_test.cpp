#include "client/game_detection.hpp"

#include <gtest/gtest.h>

namespace tervik::client {
namespace {

ObservedProcess proc(std::uint32_t pid, std::string name, std::optional<std::string> image = std::nullopt,
                     std::vector<std::string> args = {}) {
  return ObservedProcess{std::move(name), std::move(args), std::move(image), pid};
}

TEST(GameDetection, WhichProcessesMayBeGames) {
  struct Row {
    const char* why;
    ObservedProcess p;
    bool candidate;
  };
  const Row rows[] = {
      {"windows name", proc(10, "cs2.exe"), true},
      {"capital name", proc(10, "CS2.EXE"), true},
      {"launcher", proc(10, "Steam.exe"), false},
      {"web helper", proc(10, "STEAMWEBHELPER.EXE"), false},
      {"dedicated server", proc(10, "cs2.exe", std::nullopt, {"-game", " -DEDICATED "}), false},
      {"native name without a library path", proc(10, "cs2", "/opt/cs2"), false},
      {"native install of the catalog game",
       proc(10, "cs2", "/home/p/.steam/steamapps/common/Counter-Strike Global Offensive/game/bin/linuxsteamrt64/cs2"),
       true},
      {"windows library path", proc(10, "cs2", "C:\\Games\\SteamApps\\Common\\x\\cs2"), true},
      {"a name that only ends like the install",
       proc(10, "cs2",
            "/x/notsteamapps/common/counter-strike global "
            "offensive/game/bin/linuxsteamrt64/cs2"),
       false},
      {"too short", proc(10, ".exe"), true},
      {"not an exe", proc(10, "exe"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(is_game_candidate(r.p), r.candidate);
  }
}

TEST(GameDetection, MatchesByNameOrImageFileOrderedByPidWithoutRepeats) {
  const auto games = match_running_games(
      {proc(300, "CS2.exe"), proc(20, "x.exe", "C:\\steam\\cs2.exe"), proc(300, "cs2.exe"), proc(40, "other.exe")});
  const std::vector<DetectedGame> want = {
      {"cs2", "Counter-Strike 2", 20, "Native", std::nullopt},
      {"cs2", "Counter-Strike 2", 300, "Native", std::nullopt},
  };
  EXPECT_EQ(games, want);
  EXPECT_EQ(detected_games_json(games),
            R"([{"id":"cs2","name":"Counter-Strike 2","pid":20,"runner":"Native","platform_note":null},)"
            R"({"id":"cs2","name":"Counter-Strike 2","pid":300,"runner":"Native","platform_note":null}])");
}

TEST(GameDetection, NoGameRunningGivesTheGameAlone) {
  EXPECT_EQ(detected_games_json(match_running_games({})),
            R"([{"id":"cs2","name":"Counter-Strike 2","pid":null,"runner":null,"platform_note":null}])");
}

}  // namespace
}  // namespace tervik::client
