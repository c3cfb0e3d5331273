#pragma once
// Events and timers that OS threads block on: an auto-reset event is an eventfd (reading it resets it),
// a waitable timer is a timerfd, and waiting on several is poll().
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <system_error>

#include "common/unique_fd.hpp"

namespace tervik::platform {

using tervik::UniqueFd;

/// Auto-reset event, initially not signalled. `set` may be called from any thread.
class Event {
 public:
  [[nodiscard]] static std::expected<Event, std::error_code> create();
  void set() const noexcept;
  /// Resets the event; true when it was signalled.
  bool consume() const noexcept;
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  explicit Event(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

/// One-shot relative timer; it stays signalled until consumed or re-armed.
class WaitableTimer {
 public:
  [[nodiscard]] static std::expected<WaitableTimer, std::error_code> create();
  /// Arms the timer to fire once after `due` (at least 1 ns).
  [[nodiscard]] std::error_code arm(std::chrono::nanoseconds due) const noexcept;
  [[nodiscard]] std::error_code cancel() const noexcept;
  bool consume() const noexcept;
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  explicit WaitableTimer(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

inline constexpr int kWaitTimeout = -1;
/// Waits until one of the descriptors is readable and returns the index of the first such one, after
/// consuming it (auto-reset); kWaitTimeout after `timeout` (negative: no time-out); an error on failure.
[[nodiscard]] std::expected<int, std::error_code> wait_any(std::initializer_list<int> fds,
                                                           std::chrono::milliseconds timeout);

}  // namespace tervik::platform
