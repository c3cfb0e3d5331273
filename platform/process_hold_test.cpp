#include "platform/process_hold.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tervik::platform {
namespace {

// The one-letter state /proc gives `pid` ('t': stopped by a tracer).
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A child that exits 0 when its pipe closes, or 7 on SIGUSR1.
struct HeldChild {
  HeldChild() {
    int fds[2];
    int ready[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      ::signal(SIGUSR1, [](int) { ::_exit(7); });
      ::close(ready[1]);  // ready: the handler is in place
      char c;
      while (::read(fds[0], &c, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    ::close(ready[1]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 0);
    ::close(ready[0]);
    go = fds[1];
  }
  int finish() {
    if (go >= 0) ::close(go);
    go = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid = -1;
  int go = -1;
};

TEST(ProcessHold, AHeldProcessStopsUnseenByItsParentAndRunsOnWithWhatCameMeanwhile) {
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "a signal came while held" : "nothing came");
    HeldChild child;
    {
      auto hold = ProcessHold::hold(static_cast<std::uint32_t>(child.pid));
      if (!hold) {
        (void)child.finish();
        GTEST_SKIP() << "needs CAP_SYS_PTRACE";
      }
      EXPECT_EQ(state_of(child.pid), 't');
      int status = 0;
      EXPECT_EQ(::waitpid(child.pid, &status, WNOHANG | WUNTRACED), 0) << "its parent sees no stop";
      if (signalled) {
        ASSERT_EQ(::kill(child.pid, SIGUSR1), 0);
      }
    }
    EXPECT_EQ(child.finish(), signalled ? 7 : 0);
  }
}

TEST(ProcessHold, AProcessThatIsGoneOrHeldAlreadyIsNotHeld) {
  EXPECT_FALSE(ProcessHold::hold(0x3fffffff).has_value()) << "no such process";
  HeldChild child;
  auto first = ProcessHold::hold(static_cast<std::uint32_t>(child.pid));
  if (!first) {
    (void)child.finish();
    GTEST_SKIP() << "needs CAP_SYS_PTRACE";
  }
  EXPECT_FALSE(ProcessHold::hold(static_cast<std::uint32_t>(child.pid)).has_value()) << "traced already";
  first.reset();
  EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace tervik::platform
