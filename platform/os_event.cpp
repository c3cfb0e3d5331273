#include "platform/os_event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tervik::platform {
namespace {
std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

bool drain_counter(int fd) noexcept {
  std::uint64_t value = 0;
  return ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}
}  // namespace

std::expected<Event, std::error_code> Event::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  return Event(UniqueFd(fd));
}

void Event::set() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

bool Event::consume() const noexcept { return drain_counter(fd_.get()); }

std::expected<WaitableTimer, std::error_code> WaitableTimer::create() {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  return WaitableTimer(UniqueFd(fd));
}

std::error_code WaitableTimer::arm(std::chrono::nanoseconds due) const noexcept {
  const auto ns = std::max<std::int64_t>(due.count(), 1);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  consume();
  if (::timerfd_settime(fd_.get(), 0, &spec, nullptr) != 0) return last_error();
  return {};
}

std::error_code WaitableTimer::cancel() const noexcept {
  const itimerspec zero{};
  if (::timerfd_settime(fd_.get(), 0, &zero, nullptr) != 0) return last_error();
  consume();
  return {};
}

bool WaitableTimer::consume() const noexcept { return drain_counter(fd_.get()); }

std::expected<int, std::error_code> wait_any(std::initializer_list<int> fds, std::chrono::milliseconds timeout) {
  std::array<pollfd, 8> pfds{};
  std::size_t n = 0;
  for (const int fd : fds) {
    if (n == pfds.size()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    pfds[n++] = pollfd{fd, POLLIN, 0};
  }
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    const int r = ::poll(pfds.data(), n, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (r == 0) return kWaitTimeout;
    for (std::size_t i = 0; i < n; ++i) {
      if (pfds[i].revents & (POLLERR | POLLNVAL)) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
      // The first signalled object is reset; a racing reader may already have taken it.
      if ((pfds[i].revents & POLLIN) && drain_counter(pfds[i].fd)) return static_cast<int>(i);
    }
    if (ms >= 0) return kWaitTimeout;
  }
}

}  // namespace tervik::platform
