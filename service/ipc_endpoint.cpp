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

// Takes the lock file beside the socket path. The file goes away with its owner (removed while still locked),
// so a lock taken on a file that was removed meanwhile is no lock: the path must still name the locked file.
std::expected<UniqueFd, std::error_code> take_lock_file(const std::string& lock_path) {
  for (int round = 0; round < 8; ++round) {
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return std::unexpected(last_error());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::address_in_use));
      return std::unexpected(last_error());
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.get(), &held) != 0) return std::unexpected(last_error());
    if (::lstat(lock_path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return lock;
    }
    // Its owner removed it between our open and our lock: take the new one.
  }
  return std::unexpected(std::make_error_code(std::errc::address_in_use));
}

// Removes the lock file while it is still locked and ours, then lets the lock go: a process that opened it
// before finds, once it holds the lock, that the path no longer names that file, and takes a new one.
void drop_lock_file(int& lock_fd, const std::string& lock_path) noexcept {
  if (lock_fd < 0) return;
  struct stat held {};
  struct stat named {};
  if (!lock_path.empty() && ::fstat(lock_fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    ::unlink(lock_path.c_str());
  }
  ::close(std::exchange(lock_fd, -1));
}

}  // namespace

IpcListener::IpcListener(IpcListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      path_(std::move(o.path_)),
      lock_path_(std::move(o.lock_path_)),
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
    lock_path_ = std::move(o.lock_path_);
    o.lock_path_.clear();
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
  drop_lock_file(lock_fd_, lock_path_);
  lock_path_.clear();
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

  IpcListener listener;  // from here on what it holds is released again on failure
  {
    auto lock = take_lock_file(path + ".lock");
    if (!lock) return std::unexpected(lock.error());
    listener.lock_fd_ = lock->release();
    listener.lock_path_ = path + ".lock";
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
  listener.path_ = path;  // from here on the file is removed again on failure
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  listener.dev_ = st.st_dev;
  listener.ino_ = st.st_ino;
  if (::chmod(path.c_str(), 0666) != 0) return std::unexpected(last_error());
  if (::listen(sock.get(), SOMAXCONN) != 0) return std::unexpected(last_error());
  listener.fd_ = sock.release();
  return listener;
}

}  // namespace tervik::service
