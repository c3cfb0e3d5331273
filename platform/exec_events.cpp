#include "platform/exec_events.hpp"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tervik::platform {

namespace {

// A connector message: the netlink header, the connector header, then the process event.
constexpr std::size_t kEventAt = NLMSG_HDRLEN + sizeof(cn_msg);
constexpr std::size_t kWhatAt = kEventAt + offsetof(proc_event, what);
constexpr std::size_t kExecTgidAt = kEventAt + offsetof(proc_event, event_data.exec.process_tgid);
constexpr std::uint32_t kExecEventEnd = kExecTgidAt + sizeof(__kernel_pid_t);
// The enumerator lives inside the kernel's struct.
constexpr std::uint32_t kExec = proc_event::PROC_EVENT_EXEC;
// Room for the bursts of a busy machine; what overflows is found later by the owner table.
constexpr int kReceiveBuffer = 1 << 20;

std::string failed(const char* what) {
  return fmt::format("process events: {}: {}", what, std::strerror(errno));
}

template <class T>
T load(std::span<const std::byte> bytes, std::size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Tells the kernel to start (or stop) sending this socket the process events.
bool subscribe(int fd, proc_cn_mcast_op op) {
  constexpr std::size_t kSize = NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(proc_cn_mcast_op);
  alignas(nlmsghdr) std::array<std::byte, kSize> request{};
  nlmsghdr header{};
  header.nlmsg_len = kSize;
  header.nlmsg_type = NLMSG_DONE;
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(proc_cn_mcast_op);
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + NLMSG_HDRLEN, &message, sizeof message);
  std::memcpy(request.data() + NLMSG_HDRLEN + sizeof message, &op, sizeof op);
  return ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
}

// Lets only exec events of the process connector through (one netlink message per datagram is how the kernel sends
// them); everything else is dropped in the kernel.
bool filter_exec_only(int fd) {
  // Classic BPF loads are big-endian: the host-order field compares against the host value in network order.
  const std::uint32_t exec = htonl(kExec);
  std::array<sock_filter, 10> code{{
      BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kExecEventEnd, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_HDRLEN + offsetof(cn_msg, id) + offsetof(cb_id, idx)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_IDX_PROC), 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_HDRLEN + offsetof(cn_msg, id) + offsetof(cb_id, val)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_VAL_PROC), 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhatAt),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, exec, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  }};
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// A subscribed socket of the calling thread's network namespace; -1 with errno set (ECONNREFUSED: the connector
// does not answer in this namespace).
int open_here() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = CN_IDX_PROC;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  if (!filter_exec_only(fd) || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      !subscribe(fd, PROC_CN_MCAST_LISTEN)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

std::size_t exec_pids_in(std::span<const std::byte> datagram, std::vector<std::uint32_t>& out) {
  std::size_t found = 0;
  std::size_t at = 0;
  while (datagram.size() - at >= NLMSG_HDRLEN) {
    const auto message = datagram.subspan(at);
    const auto length = load<std::uint32_t>(message, offsetof(nlmsghdr, nlmsg_len));
    if (length < NLMSG_HDRLEN || length > message.size()) break;
    const auto one = message.first(length);
    if (one.size() >= kExecEventEnd && load<std::uint32_t>(one, NLMSG_HDRLEN + offsetof(cn_msg, id)) == CN_IDX_PROC &&
        load<std::uint32_t>(one, NLMSG_HDRLEN + offsetof(cn_msg, id) + sizeof(std::uint32_t)) == CN_VAL_PROC &&
        load<std::uint16_t>(one, NLMSG_HDRLEN + offsetof(cn_msg, len)) >= kExecEventEnd - kEventAt &&
        load<std::uint32_t>(one, kWhatAt) == kExec) {
      const auto tgid = load<std::int32_t>(one, kExecTgidAt);
      if (tgid > 0) {
        out.push_back(static_cast<std::uint32_t>(tgid));
        ++found;
      }
    }
    at += NLMSG_ALIGN(length);
    if (at >= datagram.size()) break;
  }
  return found;
}

std::expected<std::unique_ptr<ExecEvents>, std::string> ExecEvents::open() {
  int fd = open_here();
  if (fd >= 0) return std::unique_ptr<ExecEvents>(new ExecEvents(fd));
  if (errno != ECONNREFUSED) return std::unexpected(failed("subscribe"));
  // Another network namespace: a thread of its own enters the initial one to make the socket, which stays there
  // whoever reads it. The kernel's own threads live there (their parent, pid 2, whatever the first process is).
  std::string why;
  std::thread([&] {
    for (const char* path : {"/proc/2/ns/net", "/proc/1/ns/net"}) {
      const int ns = ::open(path, O_RDONLY | O_CLOEXEC);
      if (ns < 0) {
        why = failed("open the initial network namespace");
        continue;
      }
      const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
      const int saved = errno;
      ::close(ns);
      if (!entered) {
        errno = saved;
        why = failed("enter the initial network namespace");
        continue;
      }
      fd = open_here();
      if (fd >= 0) return;
      why = failed("subscribe in the initial network namespace");
    }
  }).join();
  if (fd < 0) return std::unexpected(why);
  return std::unique_ptr<ExecEvents>(new ExecEvents(fd));
}

ExecEvents::~ExecEvents() {
  (void)subscribe(fd_, PROC_CN_MCAST_IGNORE);
  ::close(fd_);
}

bool ExecEvents::read(std::vector<std::uint32_t>& pids) {
  alignas(nlmsghdr) std::array<std::byte, 4096> buf{};
  bool lost = false;
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        lost = true;
        continue;
      }
      return lost;
    }
    (void)exec_pids_in(std::span<const std::byte>(buf.data(), static_cast<std::size_t>(n)), pids);
  }
}

}  // namespace tervik::platform
