#pragma once
// Where a thread of this process stands, as the kernel's scheduler says: tests wait until a thread sleeps instead
// of waiting a while and hoping it does.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace tervik::testing {

/// The scheduler state letter of one of this process's threads: 'S' while it sleeps in the kernel, 'R' while it
/// runs or has been woken; '?' once it is gone.
inline char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

/// The same for the first thread with this name; '?' when none has it.
inline char thread_state(std::string_view name) {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    if (comm == name) return thread_state(static_cast<pid_t>(std::stoi(t.path().filename().string())));
  }
  return '?';
}

/// The names of another process's threads; empty once it is gone.
inline std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm;
    if (std::getline(std::ifstream(t.path() / "comm"), comm)) names.insert(comm);
  }
  return names;
}

}  // namespace tervik::testing
