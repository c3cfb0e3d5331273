#pragma once
// The kernel's process events (the process connector, CN_IDX_PROC): which processes have just replaced their image,
// told as the exec completes and before the new program's first instruction. A socket filter lets only exec events
// through, so forks and exits elsewhere on the machine never wake the reader.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tervik::platform {

/// Appends the thread-group ids of the exec events in one datagram read from the connector socket; other events,
/// other connector users and truncated messages are skipped. The number of exec events found.
std::size_t exec_pids_in(std::span<const std::byte> datagram, std::vector<std::uint32_t>& out);

/// A subscription to exec events. The events are the whole machine's, whatever network namespace asks.
class ExecEvents {
 public:
  /// Opens the connector socket and subscribes. The kernel answers the connector only in the initial network
  /// namespace: from another one, the socket is made there (which takes CAP_SYS_ADMIN as well as CAP_NET_ADMIN).
  /// Errors: the system's text ("process events: <what>: <reason>").
  [[nodiscard]] static std::expected<std::unique_ptr<ExecEvents>, std::string> open();
  /// Unsubscribes and closes.
  ~ExecEvents();
  ExecEvents(const ExecEvents&) = delete;
  ExecEvents& operator=(const ExecEvents&) = delete;

  /// Readable when events wait: for poll or epoll.
  [[nodiscard]] int fd() const noexcept { return fd_; }
  /// Appends the pids of every exec event waiting, without blocking. Events the kernel dropped on a full socket
  /// are lost (the caller's slower way of finding processes covers them); true when some were.
  bool read(std::vector<std::uint32_t>& pids);

 private:
  explicit ExecEvents(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tervik::platform
