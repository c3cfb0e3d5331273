#pragma once
// Filter texts of the capture handles. The NETWORK capture diverts outbound IPv4 UDP, unfragmented, not to the
// excluded destination ports, not to special-purpose or private destinations, and not from offloaded local ports.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "intercept/ipv4_udp.hpp"

namespace tervik::intercept {

struct SpecialRange {
  Ipv4Bytes first;
  std::uint8_t prefix;
};

/// The special-purpose IPv4 destination ranges, in the order their clauses are written.
inline constexpr std::array<SpecialRange, 18> kSpecialRanges = {{
    {{0, 0, 0, 0}, 8},       {{10, 0, 0, 0}, 8},      {{100, 64, 0, 0}, 10},   {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},  {{172, 16, 0, 0}, 12},   {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
    {{192, 31, 196, 0}, 24}, {{192, 52, 193, 0}, 24}, {{192, 88, 99, 0}, 24},  {{192, 168, 0, 0}, 16},
    {{192, 175, 48, 0}, 24}, {{198, 18, 0, 0}, 15},   {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 4},     {{240, 0, 0, 0}, 4},
}};

/// The most offloaded local ports written into one filter.
inline constexpr std::size_t kMaxFilterOffloadPorts = 64;

/// Filter text of the NETWORK capture handle.
[[nodiscard]] std::string build_correlator_filter(std::span<const std::uint16_t> excluded_ports,
                                                  const std::set<std::uint16_t>& offloaded_ports,
                                                  bool capture_loopback, bool skip_special_ranges);

/// Filter text of a per-game capture: outbound IPv4 UDP from the given local ports, optionally to one server.
/// Nothing when the list is empty or holds port 0.
struct FixedDestination {
  Ipv4Bytes addr{};
  std::uint16_t port = 0;
};
[[nodiscard]] std::optional<std::string> build_capture_filter(std::span<const std::uint16_t> ports,
                                                              const std::optional<FixedDestination>& destination);

[[nodiscard]] std::string dotted(const Ipv4Bytes& a);

}  // namespace tervik::intercept
