#pragma once
// Holds a process stopped for a moment while something is done to it (moving it into a cgroup), unseen by its
// parent and its shell's job control: the kernel's ptrace interrupt (PTRACE_SEIZE, PTRACE_INTERRUPT), not SIGSTOP,
// which a shell would report as "Stopped" and leave in the background. The hold ends when the object goes, and
// also when the holder dies (the kernel detaches a dead tracer's tracees and lets them run).
#include <cstdint>
#include <optional>

namespace tervik::platform {

class ProcessHold {
 public:
  /// Stops `pid` and waits until it has stopped. None when it cannot be held: traced already (a debugger), the
  /// kernel refuses (no CAP_SYS_PTRACE, Yama), or it has exited. Only the calling thread may end the hold.
  [[nodiscard]] static std::optional<ProcessHold> hold(std::uint32_t pid);
  /// Lets the process run on, handing it a signal that arrived while it was held.
  ~ProcessHold();
  ProcessHold(ProcessHold&& other) noexcept : pid_(other.pid_), signal_(other.signal_) { other.pid_ = 0; }
  ProcessHold& operator=(ProcessHold&&) = delete;
  ProcessHold(const ProcessHold&) = delete;
  ProcessHold& operator=(const ProcessHold&) = delete;

 private:
  ProcessHold(std::uint32_t pid, int signal) : pid_(pid), signal_(signal) {}
  std::uint32_t pid_;
  int signal_;
};

}  // namespace tervik::platform
