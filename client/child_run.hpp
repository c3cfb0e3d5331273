#pragma once
// Child programs of the client (the service start command, route and socket listings, ping). Each run is
// bounded in time and in output: a child that outlives its limit, or writes more than the cap, is killed, so
// no page command can hang on a child or fill memory with its output.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace tervik::client {

struct ChildOutput {
  int exit_status = -1;  // the exit code; -signal when a signal ended it
  std::string out;       // standard output, at most the cap
  std::string err;       // standard error, at most the cap
  bool killed = false;   // ended by us: time limit passed or output over the cap
};

/// Runs argv[0] (looked up on PATH when it holds no '/') with standard input from /dev/null, waiting on the
/// calling thread: call it where blocking is allowed. Errors: the system error when the program cannot be
/// started (not found, no permission).
[[nodiscard]] std::expected<ChildOutput, std::error_code> run_bounded(const std::vector<std::string>& argv,
                                                                      std::chrono::milliseconds limit,
                                                                      std::size_t max_output);

/// Starts argv[0] detached from this process (its own session, not our child: reaped by the system, never by us)
/// and does not wait for it. Errors: the system error of the start (argv[0] missing or not executable, say).
[[nodiscard]] std::error_code spawn_detached(const std::vector<std::string>& argv);

}  // namespace tervik::client
