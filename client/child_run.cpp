#include "client/child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/unique_fd.hpp"

extern char** environ;

namespace tervik::client {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<ChildOutput, std::error_code> run_bounded(const std::vector<std::string>& argv,
                                                        std::chrono::milliseconds limit, std::size_t max_output) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // Its own process group, so a kill at the limit also reaches what the child started.
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  ChildOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{pollfd{out_r.get(), POLLIN, 0}, pollfd{err_r.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 4096> buf{};
  const auto kill_child = [&] {
    if (!result.killed) ::kill(-pid, SIGKILL);
    result.killed = true;
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_child();
      break;
    }
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kill_child();
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        continue;
      }
      std::string& sink = *sinks[i];
      const std::size_t room = max_output - std::min(max_output, sink.size());
      sink.append(buf.data(), std::min(room, static_cast<std::size_t>(got)));
      if (static_cast<std::size_t>(got) > room) {
        kill_child();
        fds = {pollfd{-1, 0, 0}, pollfd{-1, 0, 0}};
      }
    }
  }
  int status = 0;
  // A child that closed its output but lives on is stopped at the limit as well.
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_child();
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);
  }
  result.exit_status = decode_status(status);
  return result;
}

std::error_code spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::make_error_code(std::errc::invalid_argument);
  // Everything the children use is made before the fork: after it they make only async-signal-safe calls.
  auto args = c_argv(argv);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {errno, std::system_category()};
  UniqueFd read_end(report[0]);
  UniqueFd write_end(report[1]);
  // Two forks: the program started is nobody's child of ours, so the system reaps it and no thread of ours waits
  // for a program that runs on after the client. The grandchild reports a failed start through the pipe, which
  // its exec otherwise closes.
  const pid_t first = ::fork();
  if (first < 0) return {errno, std::system_category()};
  if (first == 0) {
    ::setsid();
    const pid_t second = ::fork();
    if (second == 0) {
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (in >= 0 && out >= 0 && ::dup2(in, 0) == 0 && ::dup2(out, 1) == 1) ::execve(args[0], args.data(), environ);
      const int failure = errno;
      (void)!::write(report[1], &failure, sizeof failure);
      ::_exit(127);
    }
    if (second < 0) {
      const int failure = errno;
      (void)!::write(report[1], &failure, sizeof failure);
    }
    ::_exit(0);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int failure = 0;
  ssize_t n = 0;
  while ((n = ::read(read_end.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof failure)) return {failure, std::system_category()};
  return {};
}

}  // namespace tervik::client
