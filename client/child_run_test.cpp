#include "client/child_run.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tervik::client
