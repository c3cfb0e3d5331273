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
