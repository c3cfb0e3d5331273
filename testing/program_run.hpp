#pragma once
// Runs a program of the build with arguments, the way an operator would from a shell: chosen environment
// variables, standard output and standard error each kept in a file the test reads, signals and the exit
// status. The child is killed when the object goes.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tervik::testing {

class ProgramRun {
 public:
  /// Starts `program` with `args` (not counting the program itself) and exactly `env` plus this process's
  /// sanitizer options. Output files are created in `dir`. Aborts the test program when it cannot start.
  ProgramRun(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& dir);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  void signal(int sig);
  /// The exit status, or -signal when a signal ended it; nullopt when it still runs after `limit`.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;
  /// Waits until standard output holds `text` (true), or the program ended or `limit` passed (false).
  [[nodiscard]] bool wait_for_stdout(const std::string& text,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

}  // namespace tervik::testing
