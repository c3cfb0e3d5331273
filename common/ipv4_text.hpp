#pragma once
// The one reader of IPv4 address texts; prefixes, table records, IPC values and socket addresses all use it.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tervik {

/// A dotted-quad IPv4 address: four decimal numbers 0 to 255 separated by dots, no leading zeros (a single 0 is
/// allowed), nothing else (no blanks, no NUL, no shorter forms like "10.1"). Octets in text order.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> parse_ipv4_octets(std::string_view text) noexcept;

}  // namespace tervik
