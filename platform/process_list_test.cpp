#include "platform/process_list.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/temp_dir_for_test.hpp"

namespace tervik::platform {
namespace {

/// A child process started for the test; killed and reaped when dropped.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);  // its own group, so teardown also ends anything it started
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  void kill_and_reap() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Child() { kill_and_reap(); }
};

// Polls until the event; the bound only guards against a hang on a very busy machine.
bool wait_until_exec(pid_t pid, const std::string& exe) {
  for (int i = 0; i < 10'000; ++i) {
    if (auto img = open_process_image_path(static_cast<std::uint32_t>(pid)); img && img->path == exe) return true;
    ::usleep(2000);
  }
  return false;
}

TEST(ProcessList, OwnImageAndSameProcess) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto img = open_process_image_path(self);
  ASSERT_TRUE(img.has_value());
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(img->path, exe);
  EXPECT_EQ(img->pid, self);
  EXPECT_GT(img->created_at, 116'444'736'000'000'000ULL);  // after 1970
  EXPECT_TRUE(is_same_process(*img));

  ProcessImage doubled = *img;
  doubled.path = "/" + img->path + "/./";  // separators only
  EXPECT_TRUE(is_same_process(doubled));
  ProcessImage reused = *img;
  reused.start_ticks += 1;  // same path, another instance
  EXPECT_FALSE(is_same_process(reused));
  ProcessImage other_case = *img;
  std::transform(other_case.path.begin(), other_case.path.end(), other_case.path.begin(), ::toupper);
  EXPECT_FALSE(is_same_process(other_case));
}

/// A process table of the /proc shape in a temp folder: the boot time in "stat", and per process its "stat"
/// line (start ticks in field 22) and its "exe" link.
class FakeProcTree {
 public:
  FakeProcTree() { root_.path = dir_.path().string(); }
  [[nodiscard]] const ProcRoot& root() const { return root_; }

  void set_boot_time(std::uint64_t btime) {
    write(dir_ / "stat", fmt::format("cpu  1 2 3 4 5 6 7 0 0 0\nctxt 99\nbtime {}\nprocesses 7\n", btime));
  }
  void set_process(std::uint32_t pid, std::uint64_t start_ticks, const std::string& exe) {
    const auto dir = dir_.path() / std::to_string(pid);
    std::filesystem::create_directories(dir);
    // The command name may hold spaces and parentheses; fields are counted after the last ')'.
    write(dir / "stat", fmt::format("{} (game (x) 1) S 1 {} {} 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 4 0 {} "
                                    "123456 789 18446744073709551615\n",
                                    pid, pid, pid, start_ticks));
    std::filesystem::remove(dir / "exe");
    std::filesystem::create_symlink(exe, dir / "exe");
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::trunc) << text;
  }
  TempDirForTest dir_;
  ProcRoot root_;
};

TEST(ProcessList, InstanceIsTheStartTicksNotTheWallClockStart) {
  constexpr std::uint32_t kPid = 4242;
  constexpr std::uint64_t kBoot = 1'700'000'000, kTicks = 987'654;
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  FakeProcTree proc;
  proc.set_boot_time(kBoot);
  proc.set_process(kPid, kTicks, "/opt/game/bin/game.exe");
  const auto img = open_process_image_path(kPid, proc.root());
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->path, "/opt/game/bin/game.exe");
  EXPECT_EQ(img->start_ticks, kTicks);
  EXPECT_EQ(img->created_at, 116'444'736'000'000'000ULL + kBoot * 10'000'000ULL + kTicks * (10'000'000ULL / hz));

  // The kernel's boot time follows every step of the wall clock; the start ticks never move.
  struct Step {
    std::uint64_t btime;
    std::uint64_t start_ticks;
    bool same;
    const char* why;
  };
  const Step steps[] = {
      {kBoot, kTicks, true, "nothing changed"},
      {kBoot + 3600, kTicks, true, "wall clock stepped forward"},
      {kBoot - 3600, kTicks, true, "wall clock stepped back"},
      {kBoot, kTicks + 1, false, "pid reused by a later process"},
      {kBoot - 1, kTicks + hz, false, "a later process whose wall-clock start equals the first one's after a step"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(fmt::format("step {}: {}", i, steps[i].why));
    proc.set_boot_time(steps[i].btime);
    proc.set_process(kPid, steps[i].start_ticks, "/opt/game/bin/game.exe");
    EXPECT_EQ(is_same_process(*img, proc.root()), steps[i].same);
  }

  // The shown creation time follows the stepped clock.
  proc.set_boot_time(kBoot + 3600);
  proc.set_process(kPid, kTicks, "/opt/game/bin/game.exe");
  const auto after_step = open_process_image_path(kPid, proc.root());
  ASSERT_TRUE(after_step.has_value());
  EXPECT_EQ(after_step->created_at, img->created_at + 3600 * 10'000'000ULL);
  EXPECT_EQ(after_step->start_ticks, kTicks);

  // Another image at the same start is another process.
  proc.set_process(kPid, kTicks, "/opt/other/bin/game.exe");
  EXPECT_FALSE(is_same_process(*img, proc.root()));
  // Gone: no answer.
  std::filesystem::remove_all(std::filesystem::path(proc.root().path) / std::to_string(kPid));
  EXPECT_FALSE(open_process_image_path(kPid, proc.root()).has_value());
  EXPECT_FALSE(is_same_process(*img, proc.root()));
}

TEST(ProcessList, PathComponents) {
  EXPECT_TRUE(same_path_components("/a/b/c", "/a//b/./c"));
  EXPECT_TRUE(same_path_components("\\a\\b", "/a/b"));
  EXPECT_FALSE(same_path_components("/a/b", "a/b"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/B"));
}

TEST(ProcessList, ExitedProcessGivesNoAnswer) {
  Child child({"/bin/sleep", "30"});
  ASSERT_TRUE(wait_until_exec(child.pid, "/usr/bin/sleep") || wait_until_exec(child.pid, "/bin/sleep"));
  const auto img = open_process_image_path(static_cast<std::uint32_t>(child.pid));
  ASSERT_TRUE(img.has_value());
  std::optional<std::string> cmd;
  for (int i = 0; i < 500 && (!cmd || cmd->empty()); ++i, ::usleep(2000)) {
    cmd = query_process_command_line(static_cast<std::uint32_t>(child.pid));  // set once exec completes
  }
  EXPECT_EQ(cmd, "/bin/sleep 30");

  std::vector<std::uint32_t> ids;
  ASSERT_FALSE(enum_process_ids(ids));
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<std::uint32_t>(child.pid)), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), 0u), ids.end());
  const auto snap = snapshot_processes();
  ASSERT_TRUE(snap.has_value());
  const auto it = std::find_if(snap->begin(), snap->end(), [&](const auto& e) { return e.pid == img->pid; });
  ASSERT_NE(it, snap->end());
  EXPECT_EQ(it->exe_name, "sleep");

  child.kill_and_reap();
  EXPECT_FALSE(open_process_image_path(img->pid).has_value());
  EXPECT_FALSE(is_same_process(*img));
}

TEST(ProcessList, SnapshotAndImagePathLeaveOutProcessesWithoutAnExecutable) {
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const auto snap = snapshot_processes();
  EXPECT_EQ(process_image_path(static_cast<std::uint32_t>(zombie)), std::nullopt);
  ::waitpid(zombie, nullptr, 0);
  ASSERT_TRUE(snap.has_value());
  const auto find = [&](std::uint32_t pid) {
    return std::find_if(snap->begin(), snap->end(), [&](const auto& e) { return e.pid == pid; });
  };
  // Still a process of the system (it has its pid and its short name), but it runs nothing any more.
  EXPECT_EQ(find(static_cast<std::uint32_t>(zombie)), snap->end());
  const auto self = find(static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, snap->end());
  EXPECT_EQ(self->exe_name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  const auto own_image = open_process_image_path(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own_image.has_value());
  EXPECT_EQ(process_image_path(own_image->pid), own_image->path);
  // A kernel thread, where this system shows one (pid 2 is the kernel's thread starter outside containers).
  std::ifstream comm("/proc/2/comm");
  std::string name;
  if (std::getline(comm, name) && name == "kthreadd") {
    EXPECT_EQ(find(2), snap->end());
  }
}

TEST(ProcessList, CommandLineLimits) {
  // A zombie has no arguments: empty text, not no answer.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Wait for the exit without reaping: the child is then a zombie for certain.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(query_process_command_line(static_cast<std::uint32_t>(zombie)), std::string{});
  ::waitpid(zombie, nullptr, 0);

  // A shell running a loop stays the shell (a lone command would be exec'd in its place and take its own,
  // shorter, arguments), so what is read is the command line the child was started with.
  const std::string loop = "while :; do sleep 1; done";
  Child big({"/bin/sh", "-c", loop, std::string(70'000, 'x')});
  ASSERT_TRUE(wait_until_exec(big.pid, "/usr/bin/dash") || wait_until_exec(big.pid, "/bin/dash") ||
              open_process_image_path(static_cast<std::uint32_t>(big.pid)).has_value());
  // Right after the exec the new image's arguments are not laid out yet and read as empty: wait that out.
  auto big_cmd = query_process_command_line(static_cast<std::uint32_t>(big.pid));
  for (int i = 0; i < 10'000 && big_cmd && big_cmd->empty(); ++i) {
    ::usleep(2000);
    big_cmd = query_process_command_line(static_cast<std::uint32_t>(big.pid));
  }
  EXPECT_FALSE(big_cmd.has_value());

  Child spaced({"/bin/sh", "-c", loop, "two words"});
  for (int i = 0; i < 10'000; ++i) {
    const auto cmd = query_process_command_line(static_cast<std::uint32_t>(spaced.pid));
    if (cmd && cmd->starts_with("/bin/sh")) break;
    ::usleep(2000);
  }
  EXPECT_EQ(query_process_command_line(static_cast<std::uint32_t>(spaced.pid)),
            "/bin/sh -c \"while :; do sleep 1; done\" \"two words\"");
}

}  // namespace
}  // namespace tervik::platform
