#include "client/child_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/temp_dir_for_test.hpp"

namespace tervik::client {
namespace {

using namespace std::chrono_literals;

TEST(ChildRun, CollectsOutputAndExitStatus) {
  const auto r = run_bounded({"sh", "-c", "echo out; echo err >&2; exit 3"}, 30s, 1024);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_FALSE(r->killed);
}

TEST(ChildRun, AChildOverItsOutputCapIsKilledWithTheCapKept) {
  const auto r = run_bounded({"yes"}, 60s, 4096);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->out.size(), 4096u);
  EXPECT_LT(r->exit_status, 0) << "ended by a signal";
}

TEST(ChildRun, AChildPastItsLimitIsKilledEvenWhenItClosedItsOutput) {
  // The child closes both pipes and sleeps on: only the limit can end the wait.
  const auto r = run_bounded({"sh", "-c", "exec >&- 2>&-; sleep 600"}, 200ms, 1024);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exit_status, -9);
}

TEST(ChildRun, AMissingProgramIsAnError) {
  EXPECT_FALSE(run_bounded({"/nonexistent/tervik-no-such-program"}, 1s, 16).has_value());
  EXPECT_FALSE(run_bounded({}, 1s, 16).has_value());
}

// The program started is not our child (nothing of ours waits for it) and it runs in a session of its own.
TEST(ChildRun, ADetachedProgramIsNobodysChildOfOurs) {
  TempDirForTest dir;
  const std::string fifo = (dir.path() / "told").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_FALSE(spawn_detached({"/bin/sh", "-c", "echo $PPID $$ $(ps -o sid= -p $$) > \"$0\"", fifo}));
  std::ifstream told(fifo);  // opens once the program opens its end
  long parent = 0, self = 0, session = 0;
  told >> parent >> self >> session;
  EXPECT_NE(parent, static_cast<long>(::getpid()));
  EXPECT_NE(session, static_cast<long>(::getsid(0)));

  EXPECT_EQ(spawn_detached({"/nonexistent/tervik-no-such-program"}), std::errc::no_such_file_or_directory);
  EXPECT_EQ(spawn_detached({}), std::errc::invalid_argument);
}

}  // namespace
}  // namespace tervik::client
