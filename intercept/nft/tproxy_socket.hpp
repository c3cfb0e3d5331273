#pragma once
// The transparent sockets of the Linux capture. TPROXY hands a diverted datagram only to a transparent socket:
// the listener on 127.0.0.1 receives each flow's first datagrams with the destination the game used, and a flow
// socket bound to that destination and connected to the game answers as the server and, being the flow's exact
// match, receives the flow's later datagrams straight from the kernel.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>

#include "intercept/intercept_error.hpp"

namespace tervik::intercept {

struct TransparentListener {
  int fd = -1;
  std::uint16_t port = 0;
};

/// A non-blocking transparent listener on 127.0.0.1 with an ephemeral port, carrying `own_mark`, in the caller's
/// network namespace. Errors: InsufficientCapabilities when the kernel refuses IP_TRANSPARENT, Io otherwise.
[[nodiscard]] std::expected<TransparentListener, InterceptError> open_transparent_listener(std::uint32_t own_mark);

/// A non-blocking transparent socket bound to `server` and connected to `game`, carrying `own_mark`; -1 on
/// failure (errno set).
[[nodiscard]] int open_flow_socket(const sockaddr_in& server, const sockaddr_in& game, std::uint32_t own_mark);

/// Reads a connected flow socket in runs: one call takes up to kSlots datagrams, each into a slot of its own with
/// `headroom` free bytes before it. A run shorter than kSlots shows the socket empty, so a lone datagram costs one
/// call, and no call after it finds nothing (at a game's tick rate every datagram comes alone).
class FlowReader {
 public:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kSlotSize = 65'536;

  explicit FlowReader(std::size_t headroom = 0);
  FlowReader(const FlowReader&) = delete;
  FlowReader& operator=(const FlowReader&) = delete;

  /// Reads what `fd` holds, up to kSlots datagrams; with `stamped`, the kernel's receive time of each as well
  /// (CLOCK_REALTIME nanoseconds, SO_TIMESTAMPNS; 0 when it gave none). Returns how many were read: 0 when none
  /// was queued or the call failed. The slots hold them until the next call.
  std::size_t read(int fd, bool stamped);
  [[nodiscard]] std::uint8_t* data(std::size_t i) const { return memory_.get() + i * stride_ + headroom_; }
  [[nodiscard]] std::size_t size(std::size_t i) const { return msgs_[i].msg_len; }
  [[nodiscard]] std::int64_t received_ns(std::size_t i) const { return received_ns_[i]; }

 private:
  std::size_t headroom_;
  std::size_t stride_;
  // Not value-initialised: the pages of a slot are touched only when a datagram that long arrives.
  std::unique_ptr<std::uint8_t[]> memory_;
  std::array<mmsghdr, kSlots> msgs_{};
  std::array<iovec, kSlots> iov_{};
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(timespec))];
  };
  std::array<Control, kSlots> control_{};
  std::array<std::int64_t, kSlots> received_ns_{};
};

/// A non-blocking socket connected to `server`, carrying `own_mark`: the service's own way to the server for a
/// flow that passes through. -1 on failure.
[[nodiscard]] int open_direct_socket(const sockaddr_in& server, std::uint32_t own_mark);

/// A raw IPv4 socket carrying `own_mark` that sends datagrams with a source address:port of our choosing. A server
/// on a local address (loopback above all) holds its address:port without SO_REUSEADDR, so no flow socket can be
/// bound there; its flows are answered through this instead. Errors: InsufficientCapabilities without CAP_NET_RAW.
[[nodiscard]] std::expected<int, InterceptError> open_answer_socket(std::uint32_t own_mark);

/// Sends `payload` to `game` as a UDP datagram from `server` on an answer socket; false when the kernel refused it
/// or the payload does not fit one datagram.
bool send_as_server(int answer_fd, const sockaddr_in& server, const sockaddr_in& game, const std::uint8_t* payload,
                    std::size_t size);

struct ListenerDatagram {
  std::size_t size = 0;
  sockaddr_in from{};
  /// None when the kernel gave no original destination (the datagram did not come through TPROXY).
  std::optional<sockaddr_in> original_destination;
  /// When the kernel received it (CLOCK_REALTIME nanoseconds, SO_TIMESTAMPNS); 0 when it gave none.
  std::int64_t received_ns = 0;
};
/// One datagram from the listener into `buf`; none when there is nothing left to read.
[[nodiscard]] std::optional<ListenerDatagram> receive_diverted(int listener, std::uint8_t* buf, std::size_t capacity);

}  // namespace tervik::intercept
