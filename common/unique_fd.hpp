#pragma once
// Ownership of one POSIX file descriptor.
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tervik {

/// The calling thread's errno as an error code.
[[nodiscard]] inline std::error_code last_errno() noexcept { return {errno, std::generic_category()}; }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  /// Closes and reports the close's own failure, which can carry a delayed write error.
  [[nodiscard]] std::error_code close_checked() noexcept {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_errno();
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace tervik
