#pragma once
// The verified installer on disk. A predictable name in the shared temporary folder could be planted or swapped
// by another account between our check and the launch, so every install gets a fresh folder only we can enter
// (mkdtemp, 0700), the file is created there exclusively, and its descriptor is kept so that what is about to
// be launched can be proved to be the very file we wrote.
#include <expected>
#include <filesystem>
#include <string>

#include "common/bytes.hpp"
#include "common/unique_fd.hpp"

namespace tervik::update {

struct PrivateInstaller {
  std::filesystem::path folder;
  std::filesystem::path path;
  UniqueFd fd;  // the file as written, open for reading
};

/// The temporary folder: TMPDIR when set to an absolute path, else /tmp.
[[nodiscard]] std::filesystem::path temp_folder(const char* tmpdir);

/// Makes a fresh private folder under `root` and writes `bytes` to `name` in it (0600; 0700 when `executable`).
/// Errors: the system's description (the folder or the file cannot be made, a short write).
[[nodiscard]] std::expected<PrivateInstaller, std::string> write_private_installer(const std::filesystem::path& root,
                                                                                   const std::string& name,
                                                                                   ByteSpan bytes, bool executable);

/// What the installer's path holds now.
struct LaunchTarget {
  std::string sha256;      // lower-case hex of the file's bytes, read through a fresh descriptor
  bool same_file = false;  // the very file written (device and inode of the kept descriptor)
};

/// Reads the file now at the installer's path (a symbolic link is refused by the open).
/// Errors: the system's description when the path cannot be read.
[[nodiscard]] std::expected<LaunchTarget, std::string> hash_launch_target(const PrivateInstaller& installer);

/// Deletes the file and its folder; failures are ignored.
void remove_private_installer(const PrivateInstaller& installer) noexcept;

}  // namespace tervik::update
