#pragma once
// The cgroup v2 side of the Linux capture: where cgroup2 is mounted, the service's own group folder below its
// root, one leaf per capture, and moving a game process in and back out. A socket stays in the cgroup it was
// created in, so a leaf matches the sockets a game opens after it was moved there; its earlier sockets are
// matched by their ports instead. nft names a cgroup by its path below /sys/fs/cgroup, whatever the layout.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "intercept/intercept_error.hpp"
#include "intercept/nft/nft_rules.hpp"

namespace tervik::intercept {

/// The folder below the cgroup2 root that holds our groups. The cgroup tree is the whole machine's while tables
/// and rules are a network namespace's, so below it each service has a folder of its own,
/// `netns-<namespace inode>/svc-<pid>-<random>`, locked (flock) by the service for as long as it has a capture
/// there, and the leaves `capture-<slot>` are in that folder. A folder nobody holds the lock of belongs to a
/// service that is gone.
inline constexpr std::string_view kCgroupFolder = "halvora-capture";

/// The first cgroup2 mount point in /proc/self/mountinfo text (e.g. "/sys/fs/cgroup" or "/sys/fs/cgroup/unified").
[[nodiscard]] std::optional<std::filesystem::path> cgroup2_mount_in(std::string_view mountinfo);
/// The same for this process; none when cgroup v2 is not mounted.
[[nodiscard]] std::optional<std::filesystem::path> cgroup2_mount();

/// The match nft needs for `leaf` below `mount`; none when the leaf is not below /sys/fs/cgroup, where nft
/// resolves cgroup paths.
[[nodiscard]] std::optional<nft::CgroupMatch> nft_cgroup_match(const std::filesystem::path& mount,
                                                               const std::filesystem::path& leaf);

/// The cgroup v2 path of `pid` (the "0::" line of /proc/<pid>/cgroup), e.g. "/user.slice/x.scope".
[[nodiscard]] std::optional<std::string> process_cgroup(std::uint32_t pid);

/// This service's own folder below `folder`, for the caller's network namespace: made and locked while any leaf
/// of the process is in it, then removed.
class CgroupHome;

/// One leaf holding one game process while its capture runs; the destructor moves the process back to the cgroup
/// it came from (or the root when that one is gone) and removes the leaf.
class CaptureCgroup {
 public:
  /// Creates `<mount>/<folder>/netns-<inode>/svc-<pid>-<random>/capture-<slot>` and moves `pid` into it. Errors:
  /// Cgroup with the pid ("cgroup v2 is not mounted", "cannot create <path>: <reason>", "cannot move the process:
  /// <reason>", "nft cannot name <path>: not below /sys/fs/cgroup").
  [[nodiscard]] static std::expected<std::unique_ptr<CaptureCgroup>, InterceptError> place(
      std::uint32_t pid, std::uint32_t slot, std::string_view folder = kCgroupFolder);
  ~CaptureCgroup();
  CaptureCgroup(const CaptureCgroup&) = delete;
  CaptureCgroup& operator=(const CaptureCgroup&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return leaf_; }
  [[nodiscard]] const nft::CgroupMatch& match() const noexcept { return match_; }
  [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }
  /// Why the leaf no longer holds the game though it runs ("<leaf> was removed", "the game was moved to <group>");
  /// none while it does, and none once the game has exited.
  [[nodiscard]] std::optional<std::string> lost() const;

 private:
  CaptureCgroup(std::shared_ptr<CgroupHome> home, std::filesystem::path mount, std::filesystem::path leaf,
                nft::CgroupMatch match, std::uint32_t pid, std::string origin)
      : home_(std::move(home)),
        mount_(std::move(mount)),
        leaf_(std::move(leaf)),
        match_(std::move(match)),
        pid_(pid),
        origin_(std::move(origin)) {}
  std::shared_ptr<CgroupHome> home_;
  std::filesystem::path mount_;
  std::filesystem::path leaf_;
  nft::CgroupMatch match_;
  std::uint32_t pid_;
  std::string origin_;
};

/// One leaf that game processes join as they are found, for a capture that takes several at once (the automatic
/// sessions' datapath): its nft match is installed while the leaf is still empty, so a process moved in has every
/// socket it opens from then on diverted without another rule change. Thread-safe.
class GameCgroup {
 public:
  /// Creates `<mount>/<folder>/netns-<inode>/svc-<pid>-<random>/games-<slot>`, empty. Errors: Cgroup with pid 0
  /// and the texts of CaptureCgroup::place.
  [[nodiscard]] static std::expected<std::unique_ptr<GameCgroup>, InterceptError> make(
      std::uint32_t slot, std::string_view folder = kCgroupFolder);
  /// Moves every process still in the leaf back where it came from (the root when that is gone) and removes it.
  ~GameCgroup();
  GameCgroup(const GameCgroup&) = delete;
  GameCgroup& operator=(const GameCgroup&) = delete;

  [[nodiscard]] const nft::CgroupMatch& match() const noexcept { return match_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return leaf_; }
  /// Moves `pid` in, remembering its cgroup. Errors: ProcessNotFound, Cgroup ("cannot move the process: <reason>").
  [[nodiscard]] std::expected<void, InterceptError> add(std::uint32_t pid);
  /// Moves `pid` back where it came from, if it is still in the leaf; one that was never added is left alone.
  void release(std::uint32_t pid);

 private:
  GameCgroup(std::shared_ptr<CgroupHome> home, std::filesystem::path mount, std::filesystem::path leaf,
             nft::CgroupMatch match)
      : home_(std::move(home)), mount_(std::move(mount)), leaf_(std::move(leaf)), match_(std::move(match)) {}
  [[nodiscard]] std::filesystem::path origin_of(std::uint32_t pid) const;
  std::shared_ptr<CgroupHome> home_;
  std::filesystem::path mount_;
  std::filesystem::path leaf_;
  nft::CgroupMatch match_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::string> origins_;
};

/// Watches a leaf from a thread of its own and calls `on_lost` once, on that thread, with the reason when the leaf
/// stops holding its game while the game runs (someone removed the group or moved the game out): the kernel tells
/// of both through the leaf's cgroup.events and the folder's removal. The destructor stops and joins the thread.
class CgroupWatch {
 public:
  /// Io with the system's text when the watch cannot be set.
  [[nodiscard]] static std::expected<std::unique_ptr<CgroupWatch>, InterceptError> start(
      const CaptureCgroup& group, std::function<void(const std::string&)> on_lost);
  ~CgroupWatch();
  CgroupWatch(const CgroupWatch&) = delete;
  CgroupWatch& operator=(const CgroupWatch&) = delete;

 private:
  CgroupWatch(int inotify, int stop) : inotify_(inotify), stop_(stop) {}
  int inotify_;
  int stop_;
  std::thread thread_;
};

/// Removes the folders of services that are gone (nobody holds their lock) anywhere below `folder`, whatever
/// their network namespace: moves every process of their leaves to the cgroup2 root and removes the leaves and the
/// folders left empty; a live service's folder is left alone. The number of folders removed. Nothing to do is not
/// an error.
[[nodiscard]] std::expected<std::size_t, std::string> remove_capture_cgroups(std::string_view folder = kCgroupFolder);

}  // namespace tervik::intercept
