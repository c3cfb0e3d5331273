#pragma once
// An IP socket address (IPv4 or IPv6 with port) with the usual text forms: 1.2.3.4:5 and [::1]:5.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace tervik {

struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  /// v4 uses the first 4 bytes, network order.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  /// IPv6 zone index; 0 when none.
  std::uint32_t scope_id = 0;

  [[nodiscard]] static SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                        std::uint16_t port) noexcept;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

/// Parses "a.b.c.d:port" (decimal octets without leading zeros) or "[ipv6]:port" with an optional
/// numeric zone "%n" inside the brackets. Nothing else is accepted: no host names, no blanks.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

[[nodiscard]] std::string to_string(const SocketAddress& addr);

/// The sockaddr form for bind/connect; returns its length.
socklen_t to_sockaddr(const SocketAddress& addr, sockaddr_storage& out) noexcept;

}  // namespace tervik

template <>
struct fmt::formatter<tervik::SocketAddress> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tervik::SocketAddress& a, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tervik::to_string(a));
  }
};
