#include "common/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tervik {

SocketAddr SocketAddr::v4(Ipv4Octets a, std::uint16_t port) noexcept {
  SocketAddr s;
  s.family = Family::V4;
  std::memcpy(s.addr.data(), a.data(), 4);
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port, std::uint32_t scope_id,
                          std::uint32_t flowinfo) noexcept {
  SocketAddr s;
  s.family = Family::V6;
  s.addr = a;
  s.port = port;
  s.scope_id = scope_id;
  s.flowinfo = flowinfo;
  return s;
}

namespace {

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class U>
std::optional<U> parse_decimal(std::string_view s) noexcept {
  if (!all_digits(s)) return std::nullopt;
  U v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) noexcept {
  Ipv4Octets out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    const auto v = parse_decimal<unsigned>(part);
    if (!v || *v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*v);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

std::string format_ipv4(Ipv4Octets a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const std::size_t pct = inside.find('%'); pct != std::string_view::npos) {
      const auto s = parse_decimal<std::uint32_t>(inside.substr(pct + 1));
      if (!s) return std::nullopt;
      scope = *s;
      inside = inside.substr(0, pct);
    }
    if (inside.empty() || inside.size() > INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN + 1];
    std::memcpy(buf, inside.data(), inside.size());
    buf[inside.size()] = '\0';
    std::array<std::uint8_t, 16> a{};
    if (inet_pton(AF_INET6, buf, a.data()) != 1) return std::nullopt;
    const auto port = parse_decimal<std::uint16_t>(text.substr(close + 2));
    if (!port) return std::nullopt;
    return SocketAddr::v6(a, *port, scope);
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto a = parse_ipv4(text.substr(0, colon));
  const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!a || !port) return std::nullopt;
  return SocketAddr::v4(*a, *port);
}

std::string format_socket_addr(const SocketAddr& a) {
  if (a.is_v4()) return fmt::format("{}:{}", format_ipv4(a.v4_octets()), a.port);
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, a.addr.data(), buf, sizeof buf) == nullptr) buf[0] = '\0';
  if (a.scope_id != 0) return fmt::format("[{}%{}]:{}", buf, a.scope_id, a.port);
  return fmt::format("[{}]:{}", buf, a.port);
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa) noexcept {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    Ipv4Octets o{};
    std::memcpy(o.data(), &in.sin_addr, 4);
    return SocketAddr::v4(o, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), &in6.sin6_addr, 16);
    return SocketAddr::v6(a, ntohs(in6.sin6_port), in6.sin6_scope_id, ntohl(in6.sin6_flowinfo));
  }
  return std::nullopt;
}

unsigned to_sockaddr(const SocketAddr& a, sockaddr_storage& out) noexcept {
  std::memset(&out, 0, sizeof out);
  if (a.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(a.port);
    std::memcpy(&in.sin_addr, a.addr.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(a.port);
  in6.sin6_flowinfo = htonl(a.flowinfo);
  in6.sin6_scope_id = a.scope_id;
  std::memcpy(&in6.sin6_addr, a.addr.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

}  // namespace tervik
