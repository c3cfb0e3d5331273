#include "intercept/tproxy_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tervik::intercept {

namespace {

bool set_int(int fd, int level, int opt, int v) {
  return ::setsockopt(fd, level, opt, &v, sizeof v) == 0;
}

int udp_socket() {
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

std::expected<TransparentListener, InterceptError> open_transparent_listener(std::uint32_t own_mark) {
  const int fd = udp_socket();
  if (fd < 0) return std::unexpected(InterceptError::io(std::strerror(errno)));
  auto fail = [&] {
    const int e = errno;
    ::close(fd);
    if (e == EPERM) return std::unexpected(InterceptError::insufficient_capabilities("CAP_NET_ADMIN", "CAP_NET_ADMIN"));
    return std::unexpected(InterceptError::io(std::strerror(e)));
  };
  if (!set_int(fd, SOL_IP, IP_TRANSPARENT, 1) || !set_int(fd, SOL_IP, IP_RECVORIGDSTADDR, 1) ||
      !set_int(fd, SOL_SOCKET, SO_MARK, static_cast<int>(own_mark)))
    return fail();
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof la;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&la), &len) != 0)
    return fail();
  return TransparentListener{fd, ntohs(la.sin_port)};
}

int open_flow_socket(const sockaddr_in& server, const sockaddr_in& game, std::uint32_t own_mark) {
  const int fd = udp_socket();
  if (fd < 0) return -1;
  if (!set_int(fd, SOL_IP, IP_TRANSPARENT, 1) || !set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
      !set_int(fd, SOL_SOCKET, SO_MARK, static_cast<int>(own_mark)) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&game), sizeof game) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int open_direct_socket(const sockaddr_in& server, std::uint32_t own_mark) {
  const int fd = udp_socket();
  if (fd < 0) return -1;
  if (!set_int(fd, SOL_SOCKET, SO_MARK, static_cast<int>(own_mark)) ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<ListenerDatagram> receive_diverted(int listener, std::uint8_t* buf, std::size_t capacity) {
  std::array<char, CMSG_SPACE(sizeof(sockaddr_in))> control{};
  ListenerDatagram d;
  iovec iov{buf, capacity};
  msghdr m{};
  m.msg_name = &d.from;
  m.msg_namelen = sizeof d.from;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  const ssize_t len = ::recvmsg(listener, &m, 0);
  if (len < 0) return std::nullopt;
  d.size = static_cast<std::size_t>(len);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) {
      sockaddr_in a{};
      std::memcpy(&a, CMSG_DATA(c), sizeof a);
      d.original_destination = a;
    }
  }
  return d;
}

}  // namespace tervik::intercept
