#include "intercept/nft/tproxy_socket.hpp"

#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/inet_checksum.hpp"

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
  // The kernel's receive time is the capture's moment: the stages of a diverted datagram start there.
  if (!set_int(fd, SOL_IP, IP_TRANSPARENT, 1) || !set_int(fd, SOL_IP, IP_RECVORIGDSTADDR, 1) ||
      !set_int(fd, SOL_SOCKET, SO_MARK, static_cast<int>(own_mark)) || !set_int(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1))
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
      !set_int(fd, SOL_SOCKET, SO_MARK, static_cast<int>(own_mark)) || !set_int(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1) ||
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

std::expected<int, InterceptError> open_answer_socket(std::uint32_t own_mark) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_RAW);
  const int e = errno;
  if (fd < 0 && (e == EPERM || e == EACCES))
    return std::unexpected(InterceptError::insufficient_capabilities("CAP_NET_RAW", "CAP_NET_RAW"));
  if (fd < 0) return std::unexpected(InterceptError::io(std::strerror(e)));
  if (!set_int(fd, SOL_SOCKET, SO_MARK, static_cast<int>(own_mark))) {
    const int me = errno;
    ::close(fd);
    if (me == EPERM)
      return std::unexpected(InterceptError::insufficient_capabilities("CAP_NET_ADMIN", "CAP_NET_ADMIN"));
    return std::unexpected(InterceptError::io(std::strerror(me)));
  }
  return fd;
}

bool send_as_server(int answer_fd, const sockaddr_in& server, const sockaddr_in& game, const std::uint8_t* payload,
                    std::size_t size) {
  constexpr std::size_t kHeaders = sizeof(iphdr) + sizeof(udphdr);
  if (size > 0xFFFF - kHeaders) return false;
  std::array<std::uint8_t, kHeaders> head{};
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.saddr = server.sin_addr.s_addr;
  ip.daddr = game.sin_addr.s_addr;
  ip.tot_len = htons(static_cast<std::uint16_t>(kHeaders + size));  // the kernel fills length, id and checksum too
  udphdr udp{};
  udp.source = server.sin_port;
  udp.dest = game.sin_port;
  udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + size));
  // The checksum over the pseudo-header, the UDP header and the payload; 0 would mean "none", so it becomes 0xffff.
  std::uint32_t acc = udp_ipv4_pseudo_sum(reinterpret_cast<const std::uint8_t*>(&ip.saddr),
                                          reinterpret_cast<const std::uint8_t*>(&ip.daddr), sizeof(udphdr) + size);
  acc = inet_checksum_add(acc, reinterpret_cast<const std::uint8_t*>(&udp), sizeof udp);
  const std::uint16_t check = inet_checksum_fold(inet_checksum_add(acc, payload, size));
  udp.check = htons(check == 0 ? std::uint16_t{0xFFFF} : check);
  std::memcpy(head.data(), &ip, sizeof ip);
  std::memcpy(head.data() + sizeof ip, &udp, sizeof udp);
  std::array<iovec, 2> iov{{{head.data(), head.size()}, {const_cast<std::uint8_t*>(payload), size}}};
  msghdr m{};
  sockaddr_in to = game;
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  m.msg_iov = iov.data();
  m.msg_iovlen = iov.size();
  return ::sendmsg(answer_fd, &m, 0) == static_cast<ssize_t>(kHeaders + size);
}

namespace {

std::int64_t stamp_of(const cmsghdr* c) {
  timespec ts{};
  std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

FlowReader::FlowReader(std::size_t headroom)
    : headroom_(headroom), stride_(headroom + kSlotSize), memory_(new std::uint8_t[kSlots * stride_]) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    iov_[i] = iovec{data(i), kSlotSize};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
}

std::size_t FlowReader::read(int fd, bool stamped) {
  // The kernel shortens the control lengths it fills: each call gives them whole again.
  for (std::size_t i = 0; i < kSlots; ++i) {
    msgs_[i].msg_hdr.msg_control = stamped ? control_[i].bytes : nullptr;
    msgs_[i].msg_hdr.msg_controllen = stamped ? sizeof control_[i].bytes : 0;
  }
  const int n = ::recvmmsg(fd, msgs_.data(), kSlots, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    received_ns_[i] = 0;
    if (!stamped) continue;
    msghdr& m = msgs_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) received_ns_[i] = stamp_of(c);
    }
  }
  return static_cast<std::size_t>(n);
}

std::optional<ListenerDatagram> receive_diverted(int listener, std::uint8_t* buf, std::size_t capacity) {
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(sockaddr_in)) + CMSG_SPACE(sizeof(timespec))> control{};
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
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      d.received_ns = stamp_of(c);
    }
  }
  return d;
}

}  // namespace tervik::intercept
