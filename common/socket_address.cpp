#include "common/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "common/env.hpp"
#include "common/ipv4_text.hpp"

namespace tervik {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto v = parse_unsigned_decimal(text, 65535);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

}  // namespace

SocketAddress SocketAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint16_t port) noexcept {
  SocketAddress s;
  s.family = Family::v4;
  s.ip = {a, b, c, d};
  s.port = port;
  return s;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    const std::size_t pct = inside.find('%');
    if (pct != std::string_view::npos) {
      const std::string_view zone = inside.substr(pct + 1);
      if (zone.empty() || zone.front() == '+') return std::nullopt;
      const auto id = parse_unsigned_decimal(zone, 0xFFFFFFFFu);
      if (!id) return std::nullopt;
      out.scope_id = static_cast<std::uint32_t>(*id);
      inside = inside.substr(0, pct);
    }
    if (inside.empty() || inside.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string ip(inside);
    if (::inet_pton(AF_INET6, ip.c_str(), out.ip.data()) != 1) return std::nullopt;
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    out.family = SocketAddress::Family::v6;
    out.port = *port;
    return out;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ip = parse_ipv4_octets(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  std::memcpy(out.ip.data(), ip->data(), 4);
  out.port = *port;
  return out;
}

std::string to_string(const SocketAddress& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.family == SocketAddress::Family::v4) {
    ::inet_ntop(AF_INET, addr.ip.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, addr.port);
  }
  ::inet_ntop(AF_INET6, addr.ip.data(), buf, sizeof buf);
  if (addr.scope_id != 0) return fmt::format("[{}%{}]:{}", buf, addr.scope_id, addr.port);
  return fmt::format("[{}]:{}", buf, addr.port);
}

socklen_t to_sockaddr(const SocketAddress& addr, sockaddr_storage& out) noexcept {
  std::memset(&out, 0, sizeof out);
  if (addr.family == SocketAddress::Family::v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port);
    std::memcpy(&sin->sin_addr, addr.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port);
  sin6->sin6_scope_id = addr.scope_id;
  std::memcpy(&sin6->sin6_addr, addr.ip.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> from_sockaddr(const sockaddr* sa) noexcept {
  if (sa == nullptr) return std::nullopt;
  SocketAddress out;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(out.ip.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    out.family = SocketAddress::Family::v6;
    std::memcpy(out.ip.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    out.scope_id = in6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

}  // namespace tervik
