#pragma once
// Small UDP programs for capture tests: a "game" child process that opens sockets and sends on them when told
// (started in the caller's network namespace, so from a namespace thread it lives there), and a server that
// answers every datagram with the address it came from.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace tervik::testing {

struct GameReply {
  std::array<std::uint8_t, 4> from_ip{};
  std::uint16_t from_port = 0;
  std::string text;
};

/// Round-trip times of one socket in a ping-pong run, in nanoseconds.
struct PingPongFigures {
  std::uint64_t p50_ns = 0;
  std::uint64_t p99_ns = 0;
  std::uint32_t answered = 0;
  std::uint32_t lost = 0;
};

class UdpGame {
 public:
  /// Forks the game; it waits for commands.
  UdpGame();
  /// Tells the game to exit and reaps it.
  ~UdpGame();
  UdpGame(const UdpGame&) = delete;
  UdpGame& operator=(const UdpGame&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  /// Opens a UDP socket bound to 0.0.0.0 port 0; its index (from 0) and port.
  std::pair<int, std::uint16_t> open_socket();
  /// Sends `text` on socket `index` and waits for one reply (a hang guard of 5 s; none when none came).
  std::optional<GameReply> exchange(int index, std::array<std::uint8_t, 4> ip, std::uint16_t port,
                                    const std::string& text);
  /// `rounds` ping-pongs of 32 bytes on each of two sockets, alternating, after `warmup` rounds that are not
  /// counted; a datagram not answered within 1 s counts as lost. Figures of the first and the second socket.
  std::optional<std::pair<PingPongFigures, PingPongFigures>> ping_pong(int first, int second,
                                                                       std::array<std::uint8_t, 4> ip,
                                                                       std::uint16_t port, std::uint32_t rounds,
                                                                       std::uint32_t warmup);

 private:
  pid_t pid_ = -1;
  int control_ = -1;
};

/// Answers each datagram with "<a.b.c.d>:<port>|<payload>": who it saw. Bind in the namespace it should live in;
/// port 0 takes any free port.
class SeenServer {
 public:
  explicit SeenServer(std::array<std::uint8_t, 4> ip, std::uint16_t port = 0);
  ~SeenServer();
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  /// Datagrams received so far.
  [[nodiscard]] std::size_t received() const noexcept { return received_.load(); }

 private:
  int fd_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

}  // namespace tervik::testing
