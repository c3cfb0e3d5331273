#include "client/update/launch.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/update/release_server_test.hpp"
#include "common/unique_fd.hpp"
#include "testing/wait.hpp"

namespace tervik::update {
namespace {

// A child that runs until its pipe is closed: the installer the waiter watches.
class StandInInstaller {
 public:
  StandInInstaller() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = UniqueFd(fds[1]);
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~StandInInstaller() { end(); }
  void end() {
    if (!release_) return;
    release_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

 private:
  pid_t pid_ = -1;
  UniqueFd release_;
  UniqueFd pidfd_;
};

// Runs the waiter in a forked child, as the launch does, and gives its exit status.
int run_waiter_in_child(const WaiterPlan& plan) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(static_cast<int>(run_waiter(plan)));
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallerWaiter, RestartsTheClientOnlyAfterTheInstallerEnded) {
  ReleaseServerForTest rig;
  const std::string relaunch = (rig.dir.path() / "app" / "tervik-ui").string();
  const std::string folder = (rig.dir.path() / "app").string();
  const auto restarted = rig.dir.path() / "restarted";
  struct Case {
    const char* why;
    bool installer_runs;  // still running while the waiter waits
    bool with_pidfd;
    int limit_ms;
    const char* relaunch;
    int status;  // the waiter's exit status: the restarted client's (0) or a WaiterEnd
    bool restarts;
  };
  const Case cases[] = {
      {"installer ended", false, true, 600'000, relaunch.c_str(), 0, true},
      {"no installer id", false, false, 600'000, relaunch.c_str(), 0, true},
      {"installer outlives the limit", true, true, 0, relaunch.c_str(), static_cast<int>(WaiterEnd::GaveUp), false},
      {"nothing to restart", false, true, 600'000, "/nonexistent/tervik-ui",
       static_cast<int>(WaiterEnd::NothingToStart), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove(restarted);
    StandInInstaller installer;
    if (!c.installer_runs) installer.end();
    const WaiterPlan plan{c.with_pidfd ? installer.pidfd() : -1, c.relaunch, folder.c_str(), c.limit_ms, 0};
    EXPECT_EQ(run_waiter_in_child(plan), c.status);
    EXPECT_EQ(std::filesystem::exists(restarted), c.restarts);
    if (c.restarts) {
      EXPECT_EQ(read_file_for_test(restarted), folder + "\n");  // run from its own folder
    }
  }
}

TEST(InstallerLaunch, HandsTheInstallerToTheElevationProgramAndRestartsAfterIt) {
  ReleaseServerForTest rig;
  const auto installer = rig.dir.path() / "tmp" / "halvora_3.0.2_amd64.deb";
  std::ofstream(installer) << "package bytes";
  LaunchConfig config = rig.config().launch;

  const auto launched = launch_installer(config, installer.string());
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_GT(launched->installer_pid, 0);
  EXPECT_EQ(read_file_for_test(rig.dir.path() / "args"),
            "/bin/sh\n-c\n" + std::string(kLinuxLauncherScript) + "\nhalvora-update\n" + installer.string() + "\n");
  EXPECT_EQ(read_file_for_test(rig.dir.path() / "launched"), "package bytes");
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "restarted"));  // the installer still runs

  rig.release_installer();
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(rig.dir.path() / "restarted"); }));
}

TEST(InstallerLaunch, ReportsADeclinedPromptAndAMissingLauncher) {
  ReleaseServerForTest rig;
  rig.elevation_answers(false);
  LaunchConfig config = rig.config().launch;
  EXPECT_EQ(launch_installer(config, "/tmp/x.deb").error(),
            "Atualização cancelada ou permissão de administrador recusada");

  config.search_path = (rig.dir.path() / "app").string() + "::" + (rig.dir.path() / "tmp").string();
  EXPECT_EQ(launch_installer(config, "/tmp/x.deb").error(),
            "Falha ao iniciar o instalador de atualização: No such file or directory");
}

}  // namespace
}  // namespace tervik::update
