#pragma once
// Socket addresses as the wire writes them: "a.b.c.d:port" and "[v6%scope]:port". Parsing is strict (no
// host names, no white space, no leading zeros in IPv4 parts) because the text comes from outside.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace tervik {

using Ipv4Octets = std::array<std::uint8_t, 4>;

struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> addr{};  // IPv4 uses the first four bytes
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  [[nodiscard]] static SocketAddr v4(Ipv4Octets a, std::uint16_t port) noexcept;
  [[nodiscard]] static SocketAddr v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port,
                                     std::uint32_t scope_id = 0, std::uint32_t flowinfo = 0) noexcept;
  [[nodiscard]] bool is_v4() const noexcept { return family == Family::V4; }
  [[nodiscard]] Ipv4Octets v4_octets() const noexcept { return {addr[0], addr[1], addr[2], addr[3]}; }

  /// Same family, address and port; for IPv6 also flow information and scope.
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

/// "a.b.c.d": four decimal parts 0..=255, a part of more than one digit does not start with 0.
[[nodiscard]] std::optional<Ipv4Octets> parse_ipv4(std::string_view text) noexcept;
[[nodiscard]] std::string format_ipv4(Ipv4Octets a);

/// "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port" with a decimal scope index; nothing else.
[[nodiscard]] std::optional<SocketAddr> parse_socket_addr(std::string_view text) noexcept;
/// The same forms; IPv6 compressed and lower case, "%scope" only when the scope is not zero.
[[nodiscard]] std::string format_socket_addr(const SocketAddr& a);

/// Conversions for the socket layer; from_sockaddr gives nullopt for families other than IPv4 and IPv6.
[[nodiscard]] std::optional<SocketAddr> from_sockaddr(const sockaddr* sa) noexcept;
/// Fills `out` and returns the length to pass to the socket call.
[[nodiscard]] unsigned to_sockaddr(const SocketAddr& a, sockaddr_storage& out) noexcept;

}  // namespace tervik
