#include "testing/udp_game.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tervik::testing {

namespace {

struct Command {
  char op = 0;  // 'o' open, 's' send and wait, 'p' ping-pong run, 'q' quit
  int index = 0;
  int second = 0;
  std::uint32_t rounds = 0;
  std::uint32_t warmup = 0;
  std::uint8_t ip[4]{};
  std::uint16_t port = 0;
  char text[64]{};
};

struct Answer {
  int ok = 0;
  int index = 0;
  std::uint16_t port = 0;
  std::uint8_t from_ip[4]{};
  std::uint16_t from_port = 0;
  char text[160]{};
  PingPongFigures figures[2]{};
};

constexpr std::uint32_t kMaxRounds = 100'000;
std::uint64_t g_samples[2][kMaxRounds];  // the child's: no allocation after fork

std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One ping-pong on a socket; the round trip in ns, or 0 when nothing came back within 1 s.
std::uint64_t ping(int fd, const sockaddr_in& to) {
  char buf[64] = "0123456789abcdef0123456789abcdef";
  const std::uint64_t start = now_ns();
  if (::sendto(fd, buf, 32, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return 0;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return 0;
  if (::recv(fd, buf, sizeof buf, 0) < 0) return 0;
  return now_ns() - start;
}

PingPongFigures figures_of(std::uint64_t* samples, std::uint32_t n, std::uint32_t lost) {
  PingPongFigures f;
  f.answered = n;
  f.lost = lost;
  if (n == 0) return f;
  std::sort(samples, samples + n);
  f.p50_ns = samples[n / 2];
  f.p99_ns = samples[std::min<std::uint32_t>(n - 1, n * 99 / 100)];
  return f;
}

// The child: only plain system calls after fork.
[[noreturn]] void game_main(int control) {
  int sockets[16];
  int count = 0;
  for (;;) {
    Command c;
    if (::recv(control, &c, sizeof c, 0) != static_cast<ssize_t>(sizeof c) || c.op == 'q') ::_exit(0);
    Answer a;
    if (c.op == 'o' && count < 16) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      socklen_t len = sizeof any;
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) == 0) {
        sockets[count] = fd;
        a.ok = 1;
        a.index = count++;
        a.port = ntohs(any.sin_port);
      }
    } else if (c.op == 's' && c.index >= 0 && c.index < count) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr.s_addr, c.ip, 4);
      to.sin_port = htons(c.port);
      const int fd = sockets[c.index];
      if (::sendto(fd, c.text, ::strnlen(c.text, sizeof c.text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(fd, a.text, sizeof a.text - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n >= 0) {
            a.ok = 1;
            std::memcpy(a.from_ip, &from.sin_addr.s_addr, 4);
            a.from_port = ntohs(from.sin_port);
          }
        }
      }
    }
    if (c.op == 'p' && c.index >= 0 && c.index < count && c.second >= 0 && c.second < count && c.rounds <= kMaxRounds) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr.s_addr, c.ip, 4);
      to.sin_port = htons(c.port);
      const int fds[2] = {sockets[c.index], sockets[c.second]};
      std::uint32_t n[2] = {0, 0}, lost[2] = {0, 0};
      for (std::uint32_t i = 0; i < c.warmup + c.rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
          const std::uint64_t rtt = ping(fds[k], to);
          if (i < c.warmup) continue;
          if (rtt == 0)
            ++lost[k];
          else
            g_samples[k][n[k]++] = rtt;
        }
      }
      a.ok = 1;
      for (int k = 0; k < 2; ++k) a.figures[k] = figures_of(g_samples[k], n[k], lost[k]);
    }
    (void)::send(control, &a, sizeof a, 0);
  }
}

}  // namespace

UdpGame::UdpGame() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::close(sv[0]);
    game_main(sv[1]);
  }
  ::close(sv[1]);
  control_ = sv[0];
}

UdpGame::~UdpGame() {
  Command c;
  c.op = 'q';
  (void)::send(control_, &c, sizeof c, 0);
  ::close(control_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::pair<int, std::uint16_t> UdpGame::open_socket() {
  Command c;
  c.op = 'o';
  Answer a;
  if (::send(control_, &c, sizeof c, 0) < 0 || ::recv(control_, &a, sizeof a, 0) != static_cast<ssize_t>(sizeof a) ||
      a.ok == 0)
    return {-1, 0};
  return {a.index, a.port};
}

std::optional<GameReply> UdpGame::exchange(int index, std::array<std::uint8_t, 4> ip, std::uint16_t port,
                                           const std::string& text) {
  Command c;
  c.op = 's';
  c.index = index;
  std::memcpy(c.ip, ip.data(), 4);
  c.port = port;
  std::memcpy(c.text, text.data(), std::min(text.size(), sizeof c.text - 1));
  Answer a;
  if (::send(control_, &c, sizeof c, 0) < 0 || ::recv(control_, &a, sizeof a, 0) != static_cast<ssize_t>(sizeof a) ||
      a.ok == 0)
    return std::nullopt;
  GameReply r;
  std::memcpy(r.from_ip.data(), a.from_ip, 4);
  r.from_port = a.from_port;
  r.text = a.text;
  return r;
}

std::optional<std::pair<PingPongFigures, PingPongFigures>> UdpGame::ping_pong(int first, int second,
                                                                              std::array<std::uint8_t, 4> ip,
                                                                              std::uint16_t port, std::uint32_t rounds,
                                                                              std::uint32_t warmup) {
  Command c;
  c.op = 'p';
  c.index = first;
  c.second = second;
  c.rounds = rounds;
  c.warmup = warmup;
  std::memcpy(c.ip, ip.data(), 4);
  c.port = port;
  Answer a;
  if (::send(control_, &c, sizeof c, 0) < 0 || ::recv(control_, &a, sizeof a, 0) != static_cast<ssize_t>(sizeof a) ||
      a.ok == 0)
    return std::nullopt;
  return std::pair{a.figures[0], a.figures[1]};
}

SeenServer::SeenServer(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr.s_addr, ip.data(), 4);
  socklen_t len = sizeof a;
  if (fd_ < 0 || stop_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    char buf[2048];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) return;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      received_.fetch_add(1);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&from.sin_addr.s_addr);
      const std::string out = fmt::format("{}.{}.{}.{}:{}|{}", b[0], b[1], b[2], b[3], ntohs(from.sin_port),
                                          std::string_view(buf, static_cast<std::size_t>(n)));
      (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
}

SeenServer::~SeenServer() {
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(stop_);
}

}  // namespace tervik::testing
