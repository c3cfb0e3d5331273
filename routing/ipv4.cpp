#include "routing/ipv4.hpp"

#include <fmt/format.h>

#include "common/ipv4_text.hpp"

namespace tervik::routing {

std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) noexcept {
  const auto octets = parse_ipv4_octets(text);
  if (!octets) return std::nullopt;
  return ipv4((*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]);
}

std::string format_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

namespace {

struct SpecialRange {
  std::uint32_t network;
  std::uint8_t length;
};

constexpr SpecialRange kSpecialRanges[] = {
    {ipv4(0, 0, 0, 0), 8},       {ipv4(10, 0, 0, 0), 8},      {ipv4(100, 64, 0, 0), 10},   {ipv4(127, 0, 0, 0), 8},
    {ipv4(169, 254, 0, 0), 16},  {ipv4(172, 16, 0, 0), 12},   {ipv4(192, 0, 0, 0), 24},    {ipv4(192, 0, 2, 0), 24},
    {ipv4(192, 31, 196, 0), 24}, {ipv4(192, 52, 193, 0), 24}, {ipv4(192, 88, 99, 0), 24},  {ipv4(192, 168, 0, 0), 16},
    {ipv4(192, 175, 48, 0), 24}, {ipv4(198, 18, 0, 0), 15},   {ipv4(198, 51, 100, 0), 24}, {ipv4(203, 0, 113, 0), 24},
    {ipv4(224, 0, 0, 0), 4},     {ipv4(240, 0, 0, 0), 4},
};
static_assert(std::size(kSpecialRanges) == 18);

}  // namespace

bool is_public_ipv4(std::uint32_t address) noexcept {
  for (const auto& range : kSpecialRanges) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.length);
    if ((address & mask) == range.network) return false;
  }
  return true;
}

}  // namespace tervik::routing
