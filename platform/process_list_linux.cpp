#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "platform/process_list.hpp"

namespace tervik::platform {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochAsFiletime = 116'444'736'000'000'000ULL;

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// `error`, when given, gets the call's errno on failure (0 for a target too long to read).
std::optional<std::string> read_link(const std::string& path, int* error = nullptr) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
    if (error) *error = n < 0 ? errno : 0;
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::uint64_t> boot_time_seconds(const ProcRoot& root) {
  const auto stat = read_small_file(root.path + "/stat", 1 << 20);
  if (!stat) return std::nullopt;
  const auto pos = stat->find("\nbtime ");
  if (pos == std::string::npos) return std::nullopt;
  std::uint64_t v = 0;
  const char* first = stat->data() + pos + 7;
  if (std::from_chars(first, stat->data() + stat->size(), v).ec != std::errc{}) return std::nullopt;
  return v;
}

struct ProcessStart {
  std::uint64_t ticks = 0;       // clock ticks after boot
  std::uint64_t created_at = 0;  // 100-ns units since 1601
};

/// When the process started: its start tick count (field 22 of its stat) and, for display, that tick count
/// placed on the wall clock through the boot time.
std::optional<ProcessStart> process_start(std::uint32_t pid, const ProcRoot& root) {
  const auto stat = read_small_file(fmt::format("{}/{}/stat", root.path, pid), 4096);
  if (!stat) return std::nullopt;
  const auto close_paren = stat->rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  // Fields after the command name start with field 3 (state); the start time is field 22.
  std::istringstream rest(stat->substr(close_paren + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  ProcessStart start;
  if (std::from_chars(field.data(), field.data() + field.size(), start.ticks).ec != std::errc{}) return std::nullopt;
  const auto boot = boot_time_seconds(root);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return std::nullopt;
  start.created_at =
      kUnixEpochAsFiletime + *boot * 10'000'000ULL + start.ticks * (10'000'000ULL / static_cast<std::uint64_t>(hz));
  return start;
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t j = p.find_first_of("/\\", i);
    const std::string_view c = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool is_pid_name(const char* name, std::uint32_t& pid) {
  const std::size_t len = std::strlen(name);
  return len > 0 && std::from_chars(name, name + len, pid).ptr == name + len;
}

}  // namespace

std::optional<ProcessImage> open_process_image_path(std::uint32_t pid, const ProcRoot& root) {
  const auto start = process_start(pid, root);
  if (!start) return std::nullopt;
  auto path = read_link(fmt::format("{}/{}/exe", root.path, pid));
  if (!path) return std::nullopt;
  return ProcessImage{std::move(*path), start->created_at, start->ticks, pid};
}

std::optional<std::string> process_image_path(std::uint32_t pid, const ProcRoot& root) {
  return read_link(fmt::format("{}/{}/exe", root.path, pid));
}

bool same_path_components(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const bool a_root = !a.empty() && (a[0] == '/' || a[0] == '\\');
  const bool b_root = !b.empty() && (b[0] == '/' || b[0] == '\\');
  return a_root == b_root && components(a) == components(b);
}

bool is_same_process(const ProcessImage& image, const ProcRoot& root) {
  const auto now = open_process_image_path(image.pid, root);
  if (!now) return false;
  if (now->start_ticks != image.start_ticks) return false;
  return same_path_components(image.path, now->path);
}

std::optional<std::string> query_process_command_line(std::uint32_t pid) {
  const auto raw = read_small_file(fmt::format("/proc/{}/cmdline", pid), kMaxCommandLineBytes);
  if (!raw) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i < raw->size()) {
    std::size_t end = raw->find('\0', i);
    if (end == std::string::npos) end = raw->size();
    const std::string_view arg(raw->data() + i, end - i);
    if (!out.empty()) out.push_back(' ');
    if (arg.find_first_of(" \t\"") != std::string_view::npos) {
      out.push_back('"');
      for (const char ch : arg) {
        if (ch == '"') out.push_back('\\');
        out.push_back(ch);
      }
      out.push_back('"');
    } else {
      out.append(arg);
    }
    i = end + 1;
  }
  if (out.size() > kMaxCommandLineBytes) return std::nullopt;
  return out;
}

std::expected<std::vector<ProcessEntry>, std::error_code> snapshot_processes() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<ProcessEntry> out;
  out.reserve(512);
  while (const dirent* e = ::readdir(dir.get())) {
    std::uint32_t pid = 0;
    if (!is_pid_name(e->d_name, pid) || pid == 0) continue;
    std::string name;
    int error = 0;
    if (const auto exe = read_link(fmt::format("/proc/{}/exe", pid), &error)) {
      const auto slash = exe->rfind('/');
      name = slash == std::string::npos ? *exe : exe->substr(slash + 1);
    } else if (error == ENOENT) {
      // No executable: a kernel thread, or a process that has ended (a zombie included). No game is either, and
      // reading their names cost three times the rest of the walk on a machine of mostly kernel threads.
      continue;
    } else if (auto comm = read_small_file(fmt::format("/proc/{}/comm", pid), 260)) {
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      name = std::move(*comm);
    } else {
      continue;  // gone meanwhile
    }
    out.push_back({pid, std::move(name)});
  }
  return out;
}

std::error_code enum_process_ids(std::vector<std::uint32_t>& ids) {
  ids.clear();
  if (ids.capacity() < 1024) ids.reserve(1024);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return {errno, std::generic_category()};
  while (const dirent* e = ::readdir(dir.get())) {
    std::uint32_t pid = 0;
    if (is_pid_name(e->d_name, pid) && pid != 0) ids.push_back(pid);
  }
  return {};
}

}  // namespace tervik::platform
