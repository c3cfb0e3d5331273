#include "safety/game_watch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/log.hpp"
#include "common/temp_dir_for_test.hpp"
#include "intercept/divert_handle.hpp"
#include "platform/sim_divert.hpp"
#include "testing/thread_state.hpp"
#include "testing/wait.hpp"

extern char** environ;

namespace tervik::safety {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Subscription = EventBroadcast<GameEvent>::Subscription;

constexpr std::string_view kLinuxOrigin =
    "steamapps/common/counter-strike global offensive/game/bin/linuxsteamrt64/cs2";

// A copy of the shell at a game's install location, waiting on a child of its own so that it stays the
// process with that image whatever extra arguments it is given; its process group goes with it.
class GameProcess {
 public:
  GameProcess(const fs::path& exe, const Strings& extra_args) {
    Strings args{"cs2", "-c", "sleep 60; true", "game"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~GameProcess() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

struct GameWatchFixture : ::testing::Test {
  GameWatchFixture() {
    exe = dir.path() / "Steam" / std::string(kLinuxOrigin);
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sh", exe);
    fs::permissions(exe, fs::perms::owner_all);
  }

  // The cs2 rules with the test's own folder in front of the install location, so that game copies started
  // by other tests running at the same time never match.
  ProcessRuleSet cs2_rules(std::string id = "cs2") const {
    const Strings exes{"cs2", "cs2.exe"};
    const Strings origins{(dir.path().filename() / "Steam" / std::string(kLinuxOrigin)).string()};
    return build_process_rules(std::move(id), exes, origins);
  }

  // The next event, waiting for it to be published. The waits run on the fixture's io_context, which outlives
  // every watch (and so every publishing thread) of the test.
  std::optional<GameEvent> next_event(Subscription& sub) {
    std::uint64_t lost = 0;
    if (auto e = sub.try_next(lost)) return e;
    asio::co_spawn(io, sub.wait(), asio::detached);
    io.restart();
    io.run_for(20s);
    return sub.try_next(lost);
  }
  // Waits for a condition that another thread makes true.
  template <class F>
  static bool eventually(F condition) {
    return tervik::testing::eventually(condition, 20s);
  }
  static int threads_named(std::string_view name) {
    int n = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(t.path() / "comm"), comm);
      if (comm == name) ++n;
    }
    return n;
  }
  /// Whether the program `pid` runs has started a child that already runs `program`.
  static bool child_runs(std::uint32_t pid, std::string_view program) {
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", pid));
    std::uint32_t child = 0;
    while (children >> child) {
      std::error_code ec;
      if (fs::read_symlink(fmt::format("/proc/{}/exe", child), ec).filename() == program) return true;
    }
    return false;
  }

  asio::io_context io;
  TempDirForTest dir;
  fs::path exe;
};

GameWatchConfig quiet_config() {
  GameWatchConfig c;
  c.scan_interval = std::chrono::hours(1);  // only a rescan request or a pidfd can find anything
  c.bind_watch = false;
  return c;
}

TEST_F(GameWatchFixture, RescanFindsTheGameAndItsEndIsSeenByWaiting) {
  log::CaptureSink logs;
  GameProcess game(exe, {});
  ASSERT_GT(game.pid(), 0u);
  GameWatch watch(quiet_config());
  auto sub = watch.events().subscribe();
  watch.watch_game(cs2_rules());

  const auto started = next_event(sub);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, GameEvent::Kind::Started);
  EXPECT_EQ(started->pid, game.pid());
  EXPECT_EQ(started->profile, "cs2");
  EXPECT_EQ(started->exe, fs::canonical(exe).string());
  EXPECT_NE(started->created_at, 0u);
  const auto log_line = logs.find("game started");
  ASSERT_TRUE(log_line);
  EXPECT_EQ(log_line->field("exe"), started->exe);
  EXPECT_FALSE(watch.classify_process(game.pid())) << "an announced process is never announced again";

  // By its second pass the thread has taken the rescan that watch_game asked for and waits on the pidfd.
  ASSERT_TRUE(eventually([&] { return watch.pass_count() >= 2; }));
  const auto scans = watch.scan_count();
  game.kill();
  const auto exited = next_event(sub);
  ASSERT_TRUE(exited);
  EXPECT_EQ(*exited, (GameEvent{GameEvent::Kind::Exited, started->pid, "cs2", "", started->created_at}));
  EXPECT_TRUE(logs.find("game exited"));
  EXPECT_TRUE(watch.tracked().empty());
  EXPECT_EQ(watch.scan_count(), scans) << "the end came from the wait, not from a scan";
}

TEST_F(GameWatchFixture, DedicatedServersAndOtherFoldersAreNoGames) {
  GameWatch watch(quiet_config());
  watch.watch_game(cs2_rules());
  GameProcess dedicated(exe, {"-dedicated"});
  GameProcess quoted(exe, {" -DEDICATED "});
  const fs::path elsewhere = dir.path() / "other" / "bin" / "cs2";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file("/bin/sh", elsewhere);
  GameProcess other_folder(elsewhere, {});
  GameProcess plain(exe, {"-dedicated=1"});
  for (const auto pid : {dedicated.pid(), quoted.pid(), other_folder.pid()}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(watch.classify_process(pid));
  }
  EXPECT_TRUE(watch.classify_process(plain.pid()));
  EXPECT_EQ(watch.tracked().size(), 1u);
}

TEST_F(GameWatchFixture, OneProcessOfTwoGamesAndRuleChanges) {
  GameWatch watch(quiet_config());
  auto sub = watch.events().subscribe();
  watch.watch_game(cs2_rules("cs2"));
  watch.watch_game(cs2_rules("copy"));
  ASSERT_TRUE(eventually([&] { return watch.scan_count() >= 1; }));
  GameProcess game(exe, {});
  ASSERT_TRUE(watch.classify_process(game.pid()));
  Strings started;
  for (int i = 0; i < 2; ++i) {
    const auto e = next_event(sub);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, GameEvent::Kind::Started);
    started.push_back(e->profile);
  }
  std::ranges::sort(started);
  EXPECT_EQ(started, (Strings{"copy", "cs2"}));

  // New rules for "copy" whose origin no longer matches: its end is announced at once; cs2 stays.
  const Strings exes{"cs2"};
  const Strings origins{"elsewhere/cs2"};
  watch.watch_game(build_process_rules("copy", exes, origins));
  auto e = next_event(sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, GameEvent::Kind::Exited);
  EXPECT_EQ(e->profile, "copy");
  ASSERT_EQ(watch.tracked().size(), 1u);
  EXPECT_EQ(watch.tracked().begin()->second.size(), 1u);

  // A set that matches nothing withdraws the game: cs2's process ends for it, and the last game stops both
  // threads.
  watch.unwatch_game("copy");
  EXPECT_TRUE(watch.thread_state().watch_running);
  watch.watch_game(build_process_rules("cs2", {}, origins));
  e = next_event(sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (GameEvent{GameEvent::Kind::Exited, game.pid(), "cs2", "", e->created_at}));
  EXPECT_TRUE(watch.tracked().empty());
  EXPECT_FALSE(watch.thread_state().watch_running);
  EXPECT_EQ(threads_named("hvz-game-watch"), 0);
}

TEST_F(GameWatchFixture, BindEventClassifiesAtOnceAndTheLastUnwatchStopsBothThreads) {
  auto engine = std::make_shared<platform::SimDivertEngine>();
  platform::SimDivertEngine::install(engine);
  GameWatchConfig config = quiet_config();
  config.bind_watch = true;
  GameWatch watch(config);
  auto sub = watch.events().subscribe();
  watch.watch_game(cs2_rules());
  ASSERT_TRUE(eventually([&] { return watch.pass_count() >= 2; }));
  const auto scans = watch.scan_count();
  EXPECT_EQ(watch.thread_state().bind_watch, true);
  EXPECT_EQ(threads_named("hvz-game-watch"), 1);
  EXPECT_EQ(threads_named("hvz-game-bind-w"), 1);

  GameProcess game(exe, {});
  ASSERT_TRUE(engine->bind(game.pid(), 27015));  // no scan is due for an hour: only the bind can find it
  const auto started = next_event(sub);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->pid, game.pid());
  EXPECT_EQ(watch.scan_count(), scans);

  // A new watch of the same game asks for a rescan; withdrawing the last game ends both threads.
  watch.watch_game(cs2_rules());
  ASSERT_TRUE(eventually([&] { return watch.scan_count() > scans; }));
  watch.unwatch_game("cs2");
  const auto exited = next_event(sub);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->kind, GameEvent::Kind::Exited);
  EXPECT_FALSE(watch.thread_state().watch_running);
  EXPECT_EQ(threads_named("hvz-game-watch"), 0);
  EXPECT_EQ(threads_named("hvz-game-bind-w"), 0);
  EXPECT_EQ(engine->open_handle_count(platform::DivertLayer::Socket), 0u);

  // Watching again starts fresh threads, whose first pass scans at once and finds the running game.
  watch.watch_game(cs2_rules());
  const auto again = next_event(sub);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, GameEvent::Kind::Started);
  EXPECT_EQ(again->pid, game.pid());
}

TEST_F(GameWatchFixture, IdleWatchDoesNotSpin) {
  GameWatch watch(quiet_config());
  GameProcess game(exe, {});
  watch.watch_game(cs2_rules());
  ASSERT_TRUE(eventually([&] { return watch.tracked().size() == 1 && watch.pass_count() >= 2; }));
  const auto passes = watch.pass_count();
  // Events elsewhere on the machine never wake the wait: only the wake event and the game's pidfd do. The other
  // program and the one it starts have run once they show; a wait they had woken makes its pass before the
  // watch thread sleeps again, so once it sleeps, its count of passes tells.
  GameProcess unrelated("/bin/sh", {});
  ASSERT_TRUE(eventually([&] { return child_runs(unrelated.pid(), "sleep"); }));
  ASSERT_TRUE(eventually([&] { return tervik::testing::thread_state("hvz-game-watch") == 'S'; }));
  EXPECT_EQ(watch.pass_count(), passes);
}

}  // namespace
}  // namespace tervik::safety
