#pragma once
// IPv4 prefixes as routing tables carry them: "a.b.c.d/len", canonical only.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tervik::routing {

struct Ipv4Prefix {
  std::uint32_t network = 0;  // first octet most significant, host bits clear
  std::uint8_t length = 0;    // 0 to 32
  friend constexpr auto operator<=>(const Ipv4Prefix&, const Ipv4Prefix&) = default;
};

/// Reads a prefix text. Errors, in the order checked (the first that applies is returned):
///   "IPv4 prefix without length", "invalid IPv4 prefix address", "invalid IPv4 prefix length",
///   "IPv4 prefix length above 32", "IPv4 prefix with host bits set".
/// The text is a fixed string; readers wrap it into their own error.
[[nodiscard]] std::expected<Ipv4Prefix, std::string_view> parse_ipv4_prefix(std::string_view text) noexcept;

/// "a.b.c.d/len" without leading zeros.
[[nodiscard]] std::string format_ipv4_prefix(const Ipv4Prefix& prefix);

/// The mask of a prefix length (0 gives 0, 32 gives all ones); lengths above 32 count as 32.
[[nodiscard]] constexpr std::uint32_t ipv4_prefix_mask(unsigned length) noexcept {
  return length == 0 ? 0u : (length >= 32 ? ~0u : ~0u << (32 - length));
}

}  // namespace tervik::routing
