#pragma once
// What a game flow's destination is: the routing table's lookups, the router's flow table and policy rules, and
// the measurement reports all speak of the same classes.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tervik::domain {

/// Lookups never yield sdr_session; session supervision assigns it when a flow proves busy.
enum class DestinationClass : std::uint8_t { sdr_ping = 0, sdr_session = 1, community = 2, unknown = 3 };

/// The wire and log texts, in enumerator order.
inline constexpr std::string_view kDestinationClassTexts[] = {"sdr_ping", "sdr_session", "community", "unknown"};

/// A value outside the enumeration reads "unknown".
[[nodiscard]] constexpr std::string_view destination_class_name(DestinationClass c) noexcept {
  const auto i = static_cast<std::size_t>(c);
  return i < std::size(kDestinationClassTexts) ? kDestinationClassTexts[i] : "unknown";
}

}  // namespace tervik::domain
