#pragma once
// The listening Unix-domain socket of the IPC server.
//
// Only one service may own a socket path. The owner holds an exclusive lock on "<path>.lock" for as long as
// it listens, so a second service fails at once ("Address already in use"), while a socket file left by a
// service that died is recognised as stale (nobody holds the lock, nobody accepts on it) and replaced.
// Anything at the path that is not a socket is never removed. The lock file goes with its owner: it is removed
// while still locked, and a lock taken on a lock file removed meanwhile is given up for the new one.
#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>

namespace tervik::service {

class IpcListener {
 public:
  IpcListener() = default;
  IpcListener(IpcListener&& o) noexcept;
  IpcListener& operator=(IpcListener&& o) noexcept;
  IpcListener(const IpcListener&) = delete;
  IpcListener& operator=(const IpcListener&) = delete;
  /// Closes the socket and removes its file when the file is still the one this listener created; removes the
  /// lock file, then lets the lock go.
  ~IpcListener();

  /// Hands the listening descriptor to an acceptor; the listener keeps the lock and the file's identity.
  [[nodiscard]] int release_fd() noexcept;
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  friend std::expected<IpcListener, std::error_code> bind_ipc_listener(const std::string& path);
  void reset() noexcept;

  int fd_ = -1;
  int lock_fd_ = -1;
  std::string path_;
  std::string lock_path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

/// Creates the socket's folder when missing (mode 0755), takes the lock, replaces a stale socket file, binds,
/// opens the socket to every local user (mode 0666: the token, not the file mode, is the access check) and
/// listens. Errors: the system error of the failing step; EADDRINUSE when another process serves the path or
/// something other than a socket is there; ENAMETOOLONG for a path that does not fit a socket address.
[[nodiscard]] std::expected<IpcListener, std::error_code> bind_ipc_listener(const std::string& path);

}  // namespace tervik::service
