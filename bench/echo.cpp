#include "bench/echo.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace tervik::bench {

namespace {

std::string errno_text(int e) {
  return std::error_code(e, std::system_category()).message();
}

// "host:port" or "[v6]:port" into host and port texts.
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
    return !port.empty();
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  return host.find(':') == std::string::npos;
}

struct Bound {
  UniqueFd fd;
  sockaddr_storage local{};
};

std::expected<Bound, std::string> bind_udp(const std::string& address) {
  std::string host, port;
  if (!split_host_port(address, host, port)) return std::unexpected(std::string("invalid socket address syntax"));
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(std::string(rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc)));
  }
  std::string last = "could not resolve to any addresses";
  std::optional<Bound> bound;
  for (addrinfo* a = list; a != nullptr && !bound; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) {
      last = errno_text(errno);
      continue;
    }
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = errno_text(errno);
      continue;
    }
    bound.emplace();
    bound->fd = std::move(fd);
  }
  ::freeaddrinfo(list);
  if (!bound) return std::unexpected(last);
  socklen_t len = sizeof bound->local;
  if (::getsockname(bound->fd.get(), reinterpret_cast<sockaddr*>(&bound->local), &len) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return std::move(*bound);
}

std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

}  // namespace

std::string echo_address_text(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    if (a6->sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", buf, a6->sin6_scope_id, ntohs(a6->sin6_port));
    return fmt::format("[{}]:{}", buf, ntohs(a6->sin6_port));
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(addr);
  ::inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a4->sin_port));
}

std::string run_echo(const BenchOptions& options, std::ostream& out, std::ostream& err) {
  const std::string address = option_value(options, "bind").value_or(std::string(kDefaultEchoBind));
  auto bound = bind_udp(address);
  if (!bound) return fmt::format("bind {}: {}", address, bound.error());
  const bool prefix = has_flag(options, "prefix-source");
  if (has_flag(options, "announce")) {
    out << "ECHO_PORT " << port_of(bound->local) << '\n';
    out.flush();
  } else {
    err << "echo responder on " << echo_address_text(reinterpret_cast<const sockaddr*>(&bound->local)) << '\n';
    err.flush();
  }

  std::vector<char> buffer(kEchoReceiveBytes, 0);
  std::string reply;
  reply.reserve(kEchoReceiveBytes + 64);
  const int fd = bound->fd.get();
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;  // receive errors are not the sender's business; keep serving
    const auto* to = reinterpret_cast<const sockaddr*>(&from);
    if (!prefix) {
      (void)::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0, to, from_len);
      continue;
    }
    reply.clear();
    reply += "ECHO src=";
    reply += echo_address_text(to);
    reply += ' ';
    reply.append(buffer.data(), static_cast<std::size_t>(n));
    (void)::sendto(fd, reply.data(), reply.size(), 0, to, from_len);
  }
}

}  // namespace tervik::bench
