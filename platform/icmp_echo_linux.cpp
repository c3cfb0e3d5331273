// ICMP echo over the Linux "ping socket": a datagram socket of protocol ICMP that unprivileged users in
// net.ipv4.ping_group_range may open. The kernel fills in the identifier (the socket's "port") and the checksum,
// and hands back only the replies to this socket's requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/clock.hpp"
#include "common/unique_fd.hpp"
#include "platform/icmp_echo.hpp"

namespace tervik::platform {

namespace {

constexpr std::size_t kEchoHeader = 8;  // type, code, checksum, identifier, sequence
constexpr std::uint8_t kEchoRequest = 8, kEchoReply = 0;
constexpr std::size_t kReplyBuffer = 256;

IcmpEchoResult failed(std::error_code ec) {
  return {IcmpEchoResult::Kind::Failed, ec};
}

class SystemIcmpEcho final : public IcmpEcho {
 public:
  IcmpEchoResult echo(std::uint32_t source, std::uint32_t target, ByteSpan data,
                      std::chrono::milliseconds timeout) override {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd) return failed(last_errno());  // EACCES: this user is outside ping_group_range
    if (source != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(source);
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return failed(last_errno());
    }
    const std::uint16_t sequence = next_sequence_++;
    std::vector<std::uint8_t> request(kEchoHeader + data.size());
    request[0] = kEchoRequest;
    request[6] = static_cast<std::uint8_t>(sequence >> 8);
    request[7] = static_cast<std::uint8_t>(sequence);
    std::copy(data.begin(), data.end(), request.begin() + kEchoHeader);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(target);
    if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&remote),
                 sizeof remote) != static_cast<ssize_t>(request.size())) {
      return failed(last_errno());
    }

    const MonoTime deadline = MonoClock::now() + timeout;
    std::array<std::uint8_t, kReplyBuffer> reply{};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonoClock::now()).count();
      if (left <= 0) return {IcmpEchoResult::Kind::TimedOut, {}};
      pollfd p{fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return failed(last_errno());
      }
      if (ready == 0) return {IcmpEchoResult::Kind::TimedOut, {}};
      const ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return failed(last_errno());  // an ICMP error for the request (unreachable, ...)
      }
      const auto len = static_cast<std::size_t>(n);
      const bool ours = len == request.size() && reply[0] == kEchoReply && reply[6] == request[6] &&
                        reply[7] == request[7] && std::equal(data.begin(), data.end(), reply.begin() + kEchoHeader);
      if (ours) return {IcmpEchoResult::Kind::Reply, {}};
    }
  }

 private:
  std::atomic<std::uint16_t> next_sequence_{1};
};

}  // namespace

std::unique_ptr<IcmpEcho> make_system_icmp_echo() {
  return std::make_unique<SystemIcmpEcho>();
}

}  // namespace tervik::platform
