#include "intercept/nft/capture_cgroup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/thread_name.hpp"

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

// The leaf as /proc/<pid>/cgroup names it: its path below the mount, from "/".
std::string path_in_hierarchy(const fs::path& leaf, const fs::path& mount) {
  return fmt::format("/{}", leaf.lexically_relative(mount).string());
}

// Moves every process of `group` to `to`; processes that exit meanwhile are skipped.
void empty_group(const fs::path& group, const fs::path& to) {
  std::istringstream procs(read_text(group / "cgroup.procs"));
  std::uint32_t pid = 0;
  while (procs >> pid) (void)write_pid(to / "cgroup.procs", pid);
}

// The identity of the calling thread's network namespace (threads of one process may differ).
std::uint64_t netns_inode() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// An open descriptor of `dir` holding its exclusive lock, or -1 when it cannot be opened or another holds it.
int lock_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool same_folder(int fd, const fs::path& dir) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(dir.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

}  // namespace

class CgroupHome {
 public:
  static std::expected<std::shared_ptr<CgroupHome>, std::string> make(const fs::path& top, const fs::path& netns);
  CgroupHome(fs::path top, fs::path netns, fs::path dir, int fd)
      : top_(std::move(top)), netns_(std::move(netns)), dir_(std::move(dir)), fd_(fd) {}
  ~CgroupHome() {
    // Emptied folders go, the lock last; the shared ones stay while another service has a folder in them.
    (void)::rmdir(dir_.c_str());
    (void)::rmdir(netns_.c_str());
    (void)::rmdir(top_.c_str());
    ::close(fd_);
  }
  CgroupHome(const CgroupHome&) = delete;
  CgroupHome& operator=(const CgroupHome&) = delete;
  [[nodiscard]] const fs::path& path() const noexcept { return dir_; }

 private:
  fs::path top_, netns_, dir_;
  int fd_;
};

std::expected<std::shared_ptr<CgroupHome>, std::string> CgroupHome::make(const fs::path& top, const fs::path& netns) {
  std::random_device random;
  std::string why;
  // Another service's start-up clean-up may remove an empty folder of ours between its making and its lock: then
  // the lock is taken on a folder that is gone, and a new one is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const fs::path dir = netns / fmt::format("svc-{}-{:08x}", ::getpid(), random());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      why = fmt::format("cannot create {}: {}", dir.string(), ec.message());
      continue;
    }
    const int fd = lock_folder(dir);
    if (fd >= 0 && same_folder(fd, dir)) return std::make_shared<CgroupHome>(top, netns, dir, fd);
    why = fmt::format("cannot create {}: removed while being made", dir.string());
    if (fd >= 0) ::close(fd);
  }
  return std::unexpected(why);
}

namespace {

// One folder per network namespace and folder name, shared by the captures of this process while any runs.
std::expected<std::shared_ptr<CgroupHome>, std::string> home_for(const fs::path& top) {
  static std::mutex mu;
  static std::map<fs::path, std::weak_ptr<CgroupHome>> homes;
  const fs::path netns = top / fmt::format("netns-{}", netns_inode());
  std::lock_guard lock(mu);
  if (auto home = homes[netns].lock()) return home;
  auto home = CgroupHome::make(top, netns);
  if (home) homes[netns] = *home;
  return home;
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
  if (!nft_cgroup_match(*mount, *mount / folder))
    return std::unexpected(InterceptError::cgroup(
        pid, fmt::format("nft cannot name {}: not below /sys/fs/cgroup", (*mount / folder).string())));
  auto home = home_for(*mount / folder);
  if (!home) return std::unexpected(InterceptError::cgroup(pid, home.error()));
  const fs::path leaf = (*home)->path() / fmt::format("capture-{}", slot);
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
  return std::unique_ptr<CaptureCgroup>(
      new CaptureCgroup(std::move(*home), *mount, leaf, std::move(*match), pid, *origin));
}

std::optional<std::string> CaptureCgroup::lost() const {
  const auto now = process_cgroup(pid_);
  if (!now) return std::nullopt;  // the game has exited
  std::error_code ec;
  if (!fs::exists(leaf_ / "cgroup.procs", ec)) return fmt::format("{} was removed", leaf_.string());
  const std::string ours = path_in_hierarchy(leaf_, mount_);
  if (*now != ours) return fmt::format("the game was moved to {}", now->empty() ? "/" : *now);
  return std::nullopt;
}

CaptureCgroup::~CaptureCgroup() {
  // The game (and any child it started meanwhile) goes back where it came from; the root when that is gone.
  fs::path back = mount_ / fs::path(origin_).relative_path();
  std::error_code ec;
  if (!fs::exists(back / "cgroup.procs", ec)) back = mount_;
  empty_group(leaf_, back);
  fs::remove(leaf_, ec);  // the service's folder goes with the last leaf (home_)
}

std::expected<std::unique_ptr<GameCgroup>, InterceptError> GameCgroup::make(std::uint32_t slot,
                                                                            std::string_view folder) {
  const auto mount = cgroup2_mount();
  if (!mount) return std::unexpected(InterceptError::cgroup(0, "cgroup v2 is not mounted"));
  auto home = home_for(*mount / folder);
  if (!home) return std::unexpected(InterceptError::cgroup(0, home.error()));
  const fs::path leaf = (*home)->path() / fmt::format("games-{}", slot);
  auto match = nft_cgroup_match(*mount, leaf);
  if (!match)
    return std::unexpected(
        InterceptError::cgroup(0, fmt::format("nft cannot name {}: not below /sys/fs/cgroup", leaf.string())));
  std::error_code ec;
  fs::create_directories(leaf, ec);
  if (ec)
    return std::unexpected(InterceptError::cgroup(0, fmt::format("cannot create {}: {}", leaf.string(), ec.message())));
  return std::unique_ptr<GameCgroup>(new GameCgroup(std::move(*home), *mount, leaf, std::move(*match)));
}

std::expected<void, InterceptError> GameCgroup::add(std::uint32_t pid) {
  const auto origin = process_cgroup(pid);
  if (!origin) return std::unexpected(InterceptError::process_not_found(pid));
  std::lock_guard lock(mu_);
  if (auto moved = write_pid(leaf_ / "cgroup.procs", pid); !moved)
    return std::unexpected(InterceptError::cgroup(pid, fmt::format("cannot move the process: {}", moved.error())));
  origins_.try_emplace(pid, *origin);
  return {};
}

fs::path GameCgroup::origin_of(std::uint32_t pid) const {
  const auto it = origins_.find(pid);
  fs::path back = it == origins_.end() ? mount_ : mount_ / fs::path(it->second).relative_path();
  std::error_code ec;
  if (!fs::exists(back / "cgroup.procs", ec)) back = mount_;
  return back;
}

void GameCgroup::release(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  if (!origins_.contains(pid)) return;
  const std::string ours = path_in_hierarchy(leaf_, mount_);
  if (process_cgroup(pid) == ours) (void)write_pid(origin_of(pid) / "cgroup.procs", pid);
  origins_.erase(pid);
}

GameCgroup::~GameCgroup() {
  std::lock_guard lock(mu_);
  // Each process goes back where it came from; children it started meanwhile go to the root.
  std::istringstream procs(read_text(leaf_ / "cgroup.procs"));
  std::uint32_t pid = 0;
  while (procs >> pid) (void)write_pid(origin_of(pid) / "cgroup.procs", pid);
  std::error_code ec;
  fs::remove(leaf_, ec);
}

std::expected<std::unique_ptr<CgroupWatch>, InterceptError> CgroupWatch::start(
    const CaptureCgroup& group, std::function<void(const std::string&)> on_lost) {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return std::unexpected(InterceptError::io(std::strerror(errno)));
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    ::close(in);
    return std::unexpected(InterceptError::io(std::strerror(errno)));
  }
  std::unique_ptr<CgroupWatch> watch(new CgroupWatch(in, stop));
  // cgroup.events changes when the leaf empties (told late, from a kernel work queue); the removal of the leaf is
  // told to a watch on its parent, since a cgroup folder's own watch never hears of it.
  if (::inotify_add_watch(in, (group.path() / "cgroup.events").c_str(), IN_MODIFY) < 0 ||
      ::inotify_add_watch(in, group.path().parent_path().c_str(), IN_DELETE | IN_MOVED_FROM) < 0)
    return std::unexpected(InterceptError::io(std::strerror(errno)));
  try {
    watch->thread_ = start_named_thread("hvz-cgroup-watch", [in, stop, &group, on_lost = std::move(on_lost)] {
      std::array<pollfd, 2> fds{pollfd{in, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
      alignas(inotify_event) std::array<char, 4096> events{};
      for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        while (::read(in, events.data(), events.size()) > 0) {
        }
        if (const auto why = group.lost()) {
          on_lost(*why);
          return;
        }
      }
    });
  } catch (const std::system_error& err) {
    return std::unexpected(InterceptError::io(err.what()));
  }
  return watch;
}

CgroupWatch::~CgroupWatch() {
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_);
  ::close(stop_);
}

std::expected<std::size_t, std::string> remove_capture_cgroups(std::string_view folder_name) {
  const auto mount = cgroup2_mount();
  if (!mount) return 0;
  const fs::path top = *mount / folder_name;
  std::error_code ec;
  if (!fs::exists(top, ec)) return 0;
  std::size_t removed = 0;
  for (const auto& netns : fs::directory_iterator(top, ec)) {
    if (!netns.is_directory() || !netns.path().filename().string().starts_with("netns-")) continue;
    std::error_code inner;
    for (const auto& svc : fs::directory_iterator(netns.path(), inner)) {
      if (!svc.is_directory() || !svc.path().filename().string().starts_with("svc-")) continue;
      const int fd = lock_folder(svc.path());
      if (fd < 0) continue;  // its service runs: its groups are its own
      std::string failed;
      std::error_code leaves_ec;
      for (const auto& leaf : fs::directory_iterator(svc.path(), leaves_ec)) {
        if (!leaf.is_directory()) continue;
        empty_group(leaf.path(), *mount);
        if (::rmdir(leaf.path().c_str()) != 0) {
          failed = fmt::format("{}: {}", leaf.path().string(), std::strerror(errno));
          break;
        }
        ++removed;
      }
      if (failed.empty() && ::rmdir(svc.path().c_str()) != 0)
        failed = fmt::format("{}: {}", svc.path().string(), std::strerror(errno));
      ::close(fd);
      if (!failed.empty()) return std::unexpected(failed);
      ++removed;
    }
    if (::rmdir(netns.path().c_str()) == 0) ++removed;  // only when no live service has a folder there
  }
  if (::rmdir(top.c_str()) == 0) ++removed;
  return removed;
}

}  // namespace tervik::intercept
