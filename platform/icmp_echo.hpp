#pragma once
// One ICMP echo exchange, blocking: the stand-in for the Windows ICMP helper. On Linux an unprivileged ICMP
// datagram socket (SOCK_DGRAM, IPPROTO_ICMP); the kernel refuses it to users outside net.ipv4.ping_group_range,
// and the caller then reports the probe as failed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include "common/bytes.hpp"

namespace tervik::platform {

struct IcmpEchoResult {
  enum class Kind : std::uint8_t { Reply, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::error_code error;  // Failed: why (EACCES when the system refuses ICMP sockets to this user)
};

class IcmpEcho {
 public:
  virtual ~IcmpEcho() = default;
  /// Sends one echo request carrying `data` from `source` (host byte order; 0: any address) to `target` and waits
  /// up to `timeout` for its reply. Blocks the calling thread.
  [[nodiscard]] virtual IcmpEchoResult echo(std::uint32_t source, std::uint32_t target, ByteSpan data,
                                            std::chrono::milliseconds timeout) = 0;
};

/// The system's ICMP echo.
[[nodiscard]] std::unique_ptr<IcmpEcho> make_system_icmp_echo();

}  // namespace tervik::platform
