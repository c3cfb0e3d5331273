#include "common/atomic_file.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.hpp"

namespace tervik {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return last_errno(); }

/// Closes and reports the close's own failure, which can carry a delayed write error.
FileResult close_reporting(UniqueFd& fd) noexcept {
  if (const auto ec = fd.close_checked()) return std::unexpected(ec);
  return {};
}

FileResult write_all(int fd, ByteSpan bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FileResult write_flush_close(UniqueFd& fd, ByteSpan bytes) noexcept {
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return close_reporting(fd);
}

// Makes a completed rename durable. Failure here is not reported: the new content is already in place.
void flush_folder(const fs::path& file) noexcept {
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path temporary_sibling(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

FileResult create_parent_folders(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

FileResult write_file_atomically(const fs::path& target, ByteSpan bytes, mode_t mode) {
  if (auto r = create_parent_folders(target); !r) return r;
  const fs::path tmp = temporary_sibling(target);
  (void)::unlink(tmp.c_str());  // left by an interrupted earlier write; a failure shows up at create

  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  FileResult r = ::fchmod(fd.get(), mode) == 0 ? FileResult{} : std::unexpected(last_error());
  if (r) r = write_flush_close(fd, bytes);
  // rename replaces the target in one step, so the target is never removed first: a crash at any
  // point leaves either the old or the new content.
  if (r && ::rename(tmp.c_str(), target.c_str()) != 0) r = std::unexpected(last_error());
  if (!r) {
    (void)::unlink(tmp.c_str());
    return r;
  }
  flush_folder(target);
  return {};
}

FileResult write_file_through(const fs::path& target, const fs::path& tmp, ByteSpan bytes, mode_t mode) {
  (void)::unlink(tmp.c_str());  // left by an interrupted earlier write; a failure shows up at create
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  FileResult r = ::fchmod(fd.get(), mode) == 0 ? FileResult{} : std::unexpected(last_error());
  if (r) r = write_flush_close(fd, bytes);
  if (!r) {
    (void)::unlink(tmp.c_str());
    return r;
  }
  // rename replaces a link at the target rather than following it.
  if (::rename(tmp.c_str(), target.c_str()) == 0) {
    flush_folder(target);
    return {};
  }
  UniqueFd direct(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  r = direct ? write_flush_close(direct, bytes) : FileResult(std::unexpected(last_error()));
  (void)::unlink(tmp.c_str());
  return r;
}

FileResult rewrite_file(const fs::path& target, ByteSpan bytes, mode_t mode) {
  // Not through a link: truncating and re-moding whatever it points at would lose that file's data.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  FileResult r = ::fchmod(fd.get(), mode) == 0 ? FileResult{} : std::unexpected(last_error());
  if (r) r = write_all(fd.get(), bytes);
  if (r && ::fsync(fd.get()) != 0) r = std::unexpected(last_error());
  if (!r) {
    (void)::ftruncate(fd.get(), 0);
    return r;
  }
  return close_reporting(fd);
}

FileResult create_new_file(const fs::path& target, ByteSpan bytes, mode_t mode) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  FileResult r = ::fchmod(fd.get(), mode) == 0 ? FileResult{} : std::unexpected(last_error());
  if (r) r = write_flush_close(fd, bytes);
  if (!r) (void)::unlink(target.c_str());
  return r;
}

std::expected<Bytes, std::error_code> read_file_bytes(const fs::path& path, Links links) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0)));
  if (!fd) return std::unexpected(last_error());
  Bytes out;
  std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::expected<std::string, std::error_code> read_file_text(const fs::path& path, Links links) {
  auto bytes = read_file_bytes(path, links);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

bool is_regular_file_at(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string file_error_text(const std::error_code& ec) {
  if (ec == std::errc::illegal_byte_sequence) return "stream did not contain valid UTF-8";
  return ec.message();
}

bool is_link_refused(const std::error_code& ec) noexcept {
  return ec == std::errc::too_many_symbolic_link_levels;
}

std::string file_error_text(const std::error_code& ec, const fs::path& path) {
  if (is_link_refused(ec)) return path.string() + " is a symbolic link; not followed";
  return path.string() + ": " + file_error_text(ec);
}

}  // namespace tervik
