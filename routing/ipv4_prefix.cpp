#include "routing/ipv4_prefix.hpp"

#include <fmt/format.h>

#include "routing/ipv4.hpp"

namespace tervik::routing {

std::expected<Ipv4Prefix, std::string_view> parse_ipv4_prefix(std::string_view text) noexcept {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected("IPv4 prefix without length");
  const auto address = parse_ipv4_address(text.substr(0, slash));
  if (!address) return std::unexpected("invalid IPv4 prefix address");

  std::string_view length_text = text.substr(slash + 1);
  if (!length_text.empty() && length_text.front() == '+') length_text.remove_prefix(1);
  if (length_text.empty()) return std::unexpected("invalid IPv4 prefix length");
  unsigned length = 0;
  for (const char c : length_text) {
    if (c < '0' || c > '9') return std::unexpected("invalid IPv4 prefix length");
    length = length * 10 + static_cast<unsigned>(c - '0');
    // Leading zeros are allowed, so the digit count is unbounded; stop the value before it can wrap.
    if (length > 255) return std::unexpected("invalid IPv4 prefix length");
  }
  if (length > 32) return std::unexpected("IPv4 prefix length above 32");
  if ((*address & ~ipv4_prefix_mask(length)) != 0) return std::unexpected("IPv4 prefix with host bits set");
  return Ipv4Prefix{*address, static_cast<std::uint8_t>(length)};
}

std::string format_ipv4_prefix(const Ipv4Prefix& prefix) {
  return fmt::format("{}/{}", format_ipv4(prefix.network), prefix.length);
}

}  // namespace tervik::routing
