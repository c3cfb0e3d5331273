#pragma once
// IPv4 addresses as numbers (first octet most significant), their strict text forms, socket addresses and the
// one definition of a public IPv4 address.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tervik::routing {

/// Builds the number of a.b.c.d.
[[nodiscard]] constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

/// Reads a dotted-quad address: at most 15 bytes, four decimal numbers 0 to 255 separated by dots, no leading
/// zeros (a single 0 is allowed), nothing else.
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) noexcept;

/// Dotted decimal without leading zeros.
[[nodiscard]] std::string format_ipv4(std::uint32_t address);

/// False for an address inside any special-purpose range (private, loopback, link-local, shared, documentation,
/// benchmarking, relay, multicast, reserved, broadcast); true otherwise.
[[nodiscard]] bool is_public_ipv4(std::uint32_t address) noexcept;

/// An IPv4 address and UDP port.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend constexpr auto operator<=>(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

struct Ipv4EndpointHash {
  [[nodiscard]] std::size_t operator()(const Ipv4Endpoint& e) const noexcept {
    // One multiply mixes both halves well enough for a table keyed by addresses of game servers.
    const std::uint64_t key = (std::uint64_t{e.address} << 16) | e.port;
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 16);
  }
};

}  // namespace tervik::routing
