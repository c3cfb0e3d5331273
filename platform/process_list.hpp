#pragma once
// Queries of the process table: one process's image path and creation time, whether a pid still names the
// same process instance, its command line, a snapshot of all processes, and the list of all pids. Each call
// opens what it needs, keeps no state and reports failure as no answer or an OS error. A process instance is
// its pid together with its start tick count since boot: pids are reused, start ticks tell the instances
// apart. The wall-clock creation time is derived from the boot time, which the kernel recomputes when the
// wall clock is stepped, so it is shown but never compared.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tervik::platform {

struct ProcessImage {
  std::string path;           // full image path
  std::uint64_t created_at;   // creation time in 100-ns units since 1601-01-01 UTC; for display only
  std::uint64_t start_ticks;  // start in clock ticks after boot (/proc/<pid>/stat field 22); the identity
  std::uint32_t pid;
  friend bool operator==(const ProcessImage&, const ProcessImage&) = default;
};

struct ProcessEntry {
  std::uint32_t pid;     // never 0
  std::string exe_name;  // executable file name
};

inline constexpr std::size_t kMaxCommandLineBytes = 65'600;

/// The folder the image and identity queries read: the system's /proc, or a tree of the same shape (tests).
struct ProcRoot {
  std::string path = "/proc";
};

/// Image path, start ticks and creation time of `pid`; none when the process is gone or may not be inspected.
[[nodiscard]] std::optional<ProcessImage> open_process_image_path(std::uint32_t pid, const ProcRoot& root = {});
/// Only the image path of `pid` (one read, where the full image reads three files); none as above.
[[nodiscard]] std::optional<std::string> process_image_path(std::uint32_t pid, const ProcRoot& root = {});
/// True when the record's pid still names the same process: same start ticks and the same path, compared
/// component by component ("/" and "\" separate, repeated separators and "." do not count, no case folding).
/// A step of the wall clock between the two reads does not matter.
[[nodiscard]] bool is_same_process(const ProcessImage& image, const ProcRoot& root = {});
/// True when two paths name the same components (see is_same_process).
[[nodiscard]] bool same_path_components(std::string_view a, std::string_view b);
/// The command line as one text (arguments joined by spaces, an argument holding white space or quotes is
/// quoted); none when unreadable or longer than 65,600 bytes; empty for a process without arguments.
[[nodiscard]] std::optional<std::string> query_process_command_line(std::uint32_t pid);
/// Every running process with its executable name; by its short name when its executable cannot be read (no
/// access). Kernel threads and processes that have ended (zombies) have no executable and are left out.
[[nodiscard]] std::expected<std::vector<ProcessEntry>, std::error_code> snapshot_processes();
/// Refills `ids` (kept by the caller between calls) with every running pid, 0 never included.
[[nodiscard]] std::error_code enum_process_ids(std::vector<std::uint32_t>& ids);

}  // namespace tervik::platform
