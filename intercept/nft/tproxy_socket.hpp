#pragma once
// The transparent sockets of the Linux capture. TPROXY hands a diverted datagram only to a transparent socket:
// the listener on 127.0.0.1 receives each flow's first datagrams with the destination the game used, and a flow
// socket bound to that destination and connected to the game answers as the server and, being the flow's exact
// match, receives the flow's later datagrams straight from the kernel.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <expected>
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

/// One datagram from a connected flow socket into `buf`, with the kernel's receive time as above; its size, or -1
/// when there is nothing left to read.
[[nodiscard]] std::ptrdiff_t receive_stamped(int fd, std::uint8_t* buf, std::size_t capacity,
                                             std::int64_t& received_ns);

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
