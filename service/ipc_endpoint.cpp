#include "service/ipc_endpoint.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace tervik::service {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// True when a process accepts connections on the socket file at `addr`.
bool someone_listens(const sockaddr_un& addr) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

IpcListener::IpcListener(IpcListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      path_(std::move(o.path_)),
      dev_(o.dev_),
      ino_(o.ino_) {
  o.path_.clear();
}

IpcListener& IpcListener::operator=(IpcListener&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    lock_fd_ = std::exchange(o.lock_fd_, -1);
    path_ = std::move(o.path_);
    o.path_.clear();
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

IpcListener::~IpcListener() {
  reset();
}

int IpcListener::release_fd() noexcept {
  return std::exchange(fd_, -1);
}

void IpcListener::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    // Remove the socket file only while it is still ours: a file someone put there since is left alone.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
    path_.clear();
  }
  // The lock file stays: removing it while another process waits on it would let two owners in.
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

std::expected<IpcListener, std::error_code> bind_ipc_listener(const std::string& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return std::unexpected(std::make_error_code(std::errc::filename_too_long));

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }

  const std::string lock_path = path + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(last_error());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::address_in_use));
    return std::unexpected(last_error());
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket file nobody accepts on is what a dead service leaves behind; anything else is not ours.
    if (!S_ISSOCK(st.st_mode) || someone_listens(addr)) {
      return std::unexpected(std::make_error_code(std::errc::address_in_use));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  }

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return std::unexpected(last_error());
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(last_error());
  }
  IpcListener listener;
  listener.path_ = path;  // from here on the file is removed again on failure
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  listener.dev_ = st.st_dev;
  listener.ino_ = st.st_ino;
  if (::chmod(path.c_str(), 0666) != 0) return std::unexpected(last_error());
  if (::listen(sock.get(), SOMAXCONN) != 0) return std::unexpected(last_error());
  listener.fd_ = sock.release();
  listener.lock_fd_ = lock.release();
  return listener;
}

}  // namespace tervik::service
