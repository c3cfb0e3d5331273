#include "platform/process_list.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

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

bool wait_until_exec(pid_t pid, const std::string& exe) {
  for (int i = 0; i < 500; ++i) {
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
  reused.created_at += 1;  // same path, another instance
  EXPECT_FALSE(is_same_process(reused));
  ProcessImage other_case = *img;
  std::transform(other_case.path.begin(), other_case.path.end(), other_case.path.begin(), ::toupper);
  EXPECT_FALSE(is_same_process(other_case));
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

TEST(ProcessList, CommandLineLimits) {
  // A zombie has no arguments: empty text, not no answer.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  for (int i = 0; i < 500; ++i) {
    const auto cmd = query_process_command_line(static_cast<std::uint32_t>(zombie));
    if (cmd && cmd->empty()) break;
    ::usleep(2000);
  }
  EXPECT_EQ(query_process_command_line(static_cast<std::uint32_t>(zombie)), std::string{});
  ::waitpid(zombie, nullptr, 0);

  Child big({"/bin/sh", "-c", "sleep 30", std::string(70'000, 'x')});
  ASSERT_TRUE(wait_until_exec(big.pid, "/usr/bin/dash") || wait_until_exec(big.pid, "/bin/dash") ||
              open_process_image_path(static_cast<std::uint32_t>(big.pid)).has_value());
  ::usleep(20000);
  EXPECT_FALSE(query_process_command_line(static_cast<std::uint32_t>(big.pid)).has_value());

  Child spaced({"/bin/sleep", "30", "two words"});
  for (int i = 0; i < 500; ++i) {
    const auto cmd = query_process_command_line(static_cast<std::uint32_t>(spaced.pid));
    if (cmd && cmd->starts_with("/bin/sleep")) break;
    ::usleep(2000);
  }
  EXPECT_EQ(query_process_command_line(static_cast<std::uint32_t>(spaced.pid)), "/bin/sleep 30 \"two words\"");
}

}  // namespace
}  // namespace tervik::platform
