#include "bench/game_process_scan.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir_for_test.hpp"
#include "testing/child_process.hpp"
#include "testing/wait.hpp"

namespace tervik::bench {
namespace {

TEST(GameProcessScan, NamesMatchIgnoringCaseAndTheKernelsCut) {
  struct Row {
    const char* exe_name;
    const char* game;
    bool matches;
  };
  const Row rows[] = {
      {"cs2.exe", "cs2.exe", true},
      {"CS2.EXE", "cs2.exe", true},
      {"cs2", "cs2.exe", false},
      {"cs2.exe.bak", "cs2.exe", false},
      {"", "", false},
      {"averylonggamena", "AVeryLongGameName.exe", true},   // 15 bytes: the cut name
      {"averylonggamen", "AVeryLongGameName.exe", false},   // 14 bytes: a different program
      {"averylonggamena", "averylonggamena", true},         // exactly 15 bytes, the whole name
      {"averylonggamenX", "AVeryLongGameName.exe", false},  // cut, but not the game's start
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.exe_name) + " / " + r.game);
    EXPECT_EQ(is_game_process_name(r.exe_name, r.game), r.matches);
  }
  const platform::ProcessEntry table[] = {{10, "bash"}, {11, "Game.exe"}, {12, "game.exe"}};
  EXPECT_EQ(find_game_process(table, "GAME.EXE"), 11u) << "the first in table order";
  EXPECT_EQ(find_game_process(table, "other.exe"), std::nullopt);
}

TEST(GameProcessScan, FindsAChildProcessByItsExecutableName) {
  TempDirForTest dir;
  const std::string name = "FieldScanGame-" + std::to_string(::getpid());  // longer than a cut name
  const auto copy = dir.path() / name;
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  EXPECT_EQ(scan_for_game(name), std::nullopt) << "not started yet";

  const pid_t pid = testing::spawn_test_program(copy.string(), {"30"}, {}, "/dev/null", "/dev/null");
  std::optional<std::uint32_t> found;
  const bool seen = testing::eventually(
      [&] {
        found = scan_for_game("fieldscangame-" + std::to_string(::getpid()));
        return found.has_value();
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(seen);
  EXPECT_EQ(found, static_cast<std::uint32_t>(pid));
  ::kill(pid, SIGKILL);
  std::optional<int> status;
  EXPECT_TRUE(testing::wait_test_program(pid, status, std::chrono::seconds(10)).has_value());
}

}  // namespace
}  // namespace tervik::bench
