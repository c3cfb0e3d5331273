#include "intercept/capture_cgroup.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace tervik::intercept {

namespace fs = std::filesystem;

namespace {

const fs::path kNftCgroupRoot = "/sys/fs/cgroup";

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writing a pid to cgroup.procs is one write(2); the kernel's error is the answer.
std::expected<void, std::string> write_pid(const fs::path& procs, std::uint32_t pid) {
  std::ofstream out(procs);
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  out << pid;
  out.flush();
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Moves every process of `group` to `to`; processes that exit meanwhile are skipped.
void empty_group(const fs::path& group, const fs::path& to) {
  std::istringstream procs(read_text(group / "cgroup.procs"));
  std::uint32_t pid = 0;
  while (procs >> pid) (void)write_pid(to / "cgroup.procs", pid);
}

}  // namespace

std::optional<fs::path> cgroup2_mount_in(std::string_view mountinfo) {
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    auto end = mountinfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(pos, end - pos);
    pos = end + 1;
    // "id parent major:minor root mount-point options [optional fields] - fstype source super-options"
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    if (!line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::istringstream fields{std::string(line.substr(0, dash))};
    std::string id, parent, dev, root, mount_point;
    if (!(fields >> id >> parent >> dev >> root >> mount_point)) continue;
    return fs::path(mount_point);
  }
  return std::nullopt;
}

std::optional<fs::path> cgroup2_mount() {
  return cgroup2_mount_in(read_text("/proc/self/mountinfo"));
}

std::optional<nft::CgroupMatch> nft_cgroup_match(const fs::path& mount, const fs::path& leaf) {
  const fs::path below_nft = leaf.lexically_relative(kNftCgroupRoot);
  const fs::path below_mount = leaf.lexically_relative(mount);
  if (below_nft.empty() || *below_nft.begin() == ".." || below_mount.empty() || *below_mount.begin() == "..")
    return std::nullopt;
  unsigned level = 0;
  for (const auto& part : below_mount) {
    if (part != ".") ++level;
  }
  return nft::CgroupMatch{below_nft.string(), level};
}

std::optional<std::string> process_cgroup(std::uint32_t pid) {
  std::istringstream lines(read_text(fs::path("/proc") / std::to_string(pid) / "cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<CaptureCgroup>, InterceptError> CaptureCgroup::place(std::uint32_t pid,
                                                                                   std::uint32_t slot,
                                                                                   std::string_view folder) {
  const auto mount = cgroup2_mount();
  if (!mount) return std::unexpected(InterceptError::cgroup(pid, "cgroup v2 is not mounted"));
  const fs::path leaf = *mount / folder / fmt::format("capture-{}", slot);
  auto match = nft_cgroup_match(*mount, leaf);
  if (!match)
    return std::unexpected(
        InterceptError::cgroup(pid, fmt::format("nft cannot name {}: not below /sys/fs/cgroup", leaf.string())));
  std::error_code ec;
  fs::create_directories(leaf, ec);
  if (ec)
    return std::unexpected(
        InterceptError::cgroup(pid, fmt::format("cannot create {}: {}", leaf.string(), ec.message())));
  const auto origin = process_cgroup(pid);
  if (!origin) {
    fs::remove(leaf, ec);
    return std::unexpected(InterceptError::process_not_found(pid));
  }
  if (auto moved = write_pid(leaf / "cgroup.procs", pid); !moved) {
    fs::remove(leaf, ec);
    return std::unexpected(InterceptError::cgroup(pid, fmt::format("cannot move the process: {}", moved.error())));
  }
  return std::unique_ptr<CaptureCgroup>(new CaptureCgroup(*mount, leaf, std::move(*match), pid, *origin));
}

CaptureCgroup::~CaptureCgroup() {
  // The game (and any child it started meanwhile) goes back where it came from; the root when that is gone.
  fs::path back = mount_ / fs::path(origin_).relative_path();
  std::error_code ec;
  if (!fs::exists(back / "cgroup.procs", ec)) back = mount_;
  empty_group(leaf_, back);
  fs::remove(leaf_, ec);
  fs::remove(leaf_.parent_path(), ec);  // fails while another capture's leaf is there
}

std::expected<std::size_t, std::string> remove_capture_cgroups(std::string_view folder_name) {
  const auto mount = cgroup2_mount();
  if (!mount) return 0;
  const fs::path folder = *mount / folder_name;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return 0;
  std::size_t removed = 0;
  for (const auto& leaf : fs::directory_iterator(folder, ec)) {
    if (!leaf.is_directory()) continue;
    empty_group(leaf.path(), *mount);
    if (::rmdir(leaf.path().c_str()) != 0)
      return std::unexpected(fmt::format("{}: {}", leaf.path().string(), std::strerror(errno)));
    ++removed;
  }
  empty_group(folder, *mount);
  if (::rmdir(folder.c_str()) != 0)
    return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  return removed + 1;
}

}  // namespace tervik::intercept
