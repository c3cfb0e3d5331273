#include "platform/process_hold.hpp"

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace tervik::platform {

std::optional<ProcessHold> ProcessHold::hold(std::uint32_t pid) {
  const auto p = static_cast<pid_t>(pid);
  if (::ptrace(PTRACE_SEIZE, p, nullptr, nullptr) != 0) return std::nullopt;
  if (::ptrace(PTRACE_INTERRUPT, p, nullptr, nullptr) != 0) {
    (void)::ptrace(PTRACE_DETACH, p, nullptr, nullptr);
    return std::nullopt;
  }
  int status = 0;
  for (;;) {
    if (::waitpid(p, &status, __WALL) == p) break;
    if (errno != EINTR) return std::nullopt;  // gone: nothing to detach from
  }
  if (!WIFSTOPPED(status)) return std::nullopt;  // it exited meanwhile
  // The interrupt's own stop carries the event in the high bits; any other stop is a signal on its way to the
  // process, handed back at the end.
  const bool interrupt = (status >> 16) == PTRACE_EVENT_STOP;
  return ProcessHold(pid, interrupt ? 0 : WSTOPSIG(status));
}

ProcessHold::~ProcessHold() {
  if (pid_ == 0) return;
  (void)::ptrace(PTRACE_DETACH, static_cast<pid_t>(pid_), nullptr, reinterpret_cast<void*>(static_cast<long>(signal_)));
}

}  // namespace tervik::platform
