#include "testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/env.hpp"

namespace tervik::testing {

ChildProcess::ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
                           std::string stderr_path)
    : ChildProcess(program, {}, env, std::move(stderr_path)) {}

pid_t spawn_test_program(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& stdout_path,
                         const std::string& stderr_path) {
  std::map<std::string, std::string> full = env;
  const ProcessEnvironment own;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (auto v = own.get(keep); v && !full.contains(keep)) full[keep] = std::move(*v);
  }
  std::vector<std::string> storage;
  for (const auto& [k, v] : full) storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %d\n", program.c_str(), rc);
    std::abort();
  }
  return pid;
}

ChildWatch::ChildWatch(pid_t pid, const std::string* written)
    : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
  if (written == nullptr) return;
  watching_file_ = true;
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_ >= 0 && ::inotify_add_watch(inotify_, written->c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    ::close(inotify_);
    inotify_ = -1;
  }
}

ChildWatch::~ChildWatch() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (inotify_ >= 0) ::close(inotify_);
}

void ChildWatch::wait_until(std::chrono::steady_clock::time_point end) {
  using namespace std::chrono;
  const auto left = duration_cast<milliseconds>(end - steady_clock::now()) + milliseconds(1);
  if (left <= milliseconds(0)) return;
  // Without a pidfd or an inotify watch, what it would have told shows only to the caller's next look.
  const bool all_told = pidfd_ >= 0 && (!watching_file_ || inotify_ >= 0);
  const milliseconds cap = all_told ? left : std::min(left, milliseconds(10));
  std::array<pollfd, 2> fds{};
  nfds_t n = 0;
  if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
  if (inotify_ >= 0) fds[n++] = {inotify_, POLLIN, 0};
  if (n == 0 || ::poll(fds.data(), n, static_cast<int>(cap.count())) < 0) {
    std::this_thread::sleep_for(std::min(cap, milliseconds(10)));
    return;
  }
  if (inotify_ >= 0) {
    std::array<char, 4096> drained;
    while (::read(inotify_, drained.data(), drained.size()) > 0) {
    }
  }
}

std::optional<int> wait_test_program(pid_t pid, std::optional<int>& status, std::chrono::milliseconds limit) {
  if (status) return status;
  const auto end = std::chrono::steady_clock::now() + limit;
  ChildWatch watch(pid);
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    watch.wait_until(end);
  }
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, std::string stderr_path)
    : stderr_path_(std::move(stderr_path)) {
  pid_ = spawn_test_program(program, args, env, "/dev/null", stderr_path_);
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)wait(std::chrono::seconds(10));
  }
}

void ChildProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  return wait_test_program(pid_, status_, limit);
}

std::string ChildProcess::stderr_text() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ChildWatch watch(pid_, &stderr_path_);
  while (std::chrono::steady_clock::now() < end) {
    if (stderr_text().find(text) != std::string::npos) return true;
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return stderr_text().find(text) != std::string::npos;
    }
    if (status_) return false;
    watch.wait_until(end);
  }
  return false;
}

}  // namespace tervik::testing
