#include "client/update/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/hex.hpp"
#include "common/sha256.hpp"

namespace tervik::update {
namespace {

std::string system_text(int err) {
  return std::strerror(err);
}

}  // namespace

std::filesystem::path temp_folder(const char* tmpdir) {
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

std::expected<PrivateInstaller, std::string> write_private_installer(const std::filesystem::path& root,
                                                                     const std::string& name, ByteSpan bytes,
                                                                     bool executable) {
  std::string pattern = (root / "halvora-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_text(errno));
  PrivateInstaller out;
  out.folder = pattern;
  out.path = out.folder / name;
  const mode_t mode = executable ? 0700 : 0600;
  UniqueFd fd(::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    std::error_code ignored;
    std::filesystem::remove(out.folder, ignored);
    return std::unexpected(system_text(err));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_text(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (auto err = fd.close_checked()) return std::unexpected(err.message());
  fd = UniqueFd(::open(out.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(system_text(errno));
  out.fd = std::move(fd);
  return out;
}

std::expected<LaunchTarget, std::string> hash_launch_target(const PrivateInstaller& installer) {
  UniqueFd now(::open(installer.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!now) return std::unexpected(system_text(errno));
  struct stat written {
  }, current{};
  if (::fstat(installer.fd.get(), &written) != 0 || ::fstat(now.get(), &current) != 0)
    return std::unexpected(system_text(errno));
  Sha256 digest;
  std::array<std::uint8_t, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(now.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    if (n == 0) break;
    digest.update(ByteSpan(buf.data(), static_cast<std::size_t>(n)));
  }
  return LaunchTarget{to_hex(digest.finish()), written.st_dev == current.st_dev && written.st_ino == current.st_ino};
}

void remove_private_installer(const PrivateInstaller& installer) noexcept {
  std::error_code ignored;
  std::filesystem::remove(installer.path, ignored);
  std::filesystem::remove(installer.folder, ignored);
}

}  // namespace tervik::update
