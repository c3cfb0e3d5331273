#pragma once
// Runs a program of the build as a child process, the way an operator would: chosen environment variables,
// standard error kept in a file for the test to read, signals, and the exit status.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tervik::testing {

/// Starts `program` with `args` and exactly `env` plus this process's sanitizer options, default signal dispositions
/// and an empty mask (as from a shell); standard input is /dev/null, standard output and error go to the named files
/// (created 0600; "/dev/null" discards). Aborts the test program when the child cannot be started.
pid_t spawn_test_program(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& stdout_path,
                         const std::string& stderr_path);

/// What a test waits for from a child: its end (a pidfd) and, when a file is named, writes to that file (an
/// inotify watch). Made before the test first looks, so nothing that happens after that look is missed.
class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid, const std::string* written = nullptr);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  /// Returns once the child has ended, the file was written since the last call, or `end` passed. Without a
  /// pidfd or the watch (an old kernel, inotify instances used up) it returns every 10 ms, so callers look again.
  void wait_until(std::chrono::steady_clock::time_point end);

 private:
  int pidfd_ = -1;
  int inotify_ = -1;
  bool watching_file_ = false;
};

/// Reaps `pid` into `status` (exit status, or -signal) within `limit`; a status already known is returned at once.
std::optional<int> wait_test_program(pid_t pid, std::optional<int>& status, std::chrono::milliseconds limit);

class ChildProcess {
 public:
  /// Starts `program` with exactly `env` (plus the sanitizer options of this process, when set); its
  /// standard error goes to `stderr_path`, standard output is discarded. Aborts the test program when the
  /// child cannot be started.
  ChildProcess(const std::string& program, const std::map<std::string, std::string>& env, std::string stderr_path);
  /// The same with arguments after the program name.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, std::string stderr_path);
  /// Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig);
  /// The exit status, or -signal when a signal ended it; nullopt when it still runs after `limit`.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// Everything the child wrote to standard error so far.
  [[nodiscard]] std::string stderr_text() const;
  /// Waits until standard error holds `text` (true), or the child ended or `limit` passed (false).
  [[nodiscard]] bool wait_for_stderr(const std::string& text,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stderr_path_;
};

}  // namespace tervik::testing
