#pragma once
// What a game flow's destination is: the routing table's lookups, the router's flow table and policy rules, and
// the measurement reports all speak of the same classes.
#include <cstdint>
#include <string_view>

#include "common/enum_text.hpp"

namespace tervik::domain {

/// Lookups never yield sdr_session; session supervision assigns it when a flow proves busy.
enum class DestinationClass : std::uint8_t { sdr_ping = 0, sdr_session = 1, community = 2, unknown = 3 };

BOOST_DESCRIBE_ENUM(DestinationClass, sdr_ping, sdr_session, community, unknown)

/// The enumerator's name; a value outside the enumeration reads "unknown".
[[nodiscard]] constexpr std::string_view destination_class_name(DestinationClass c) noexcept {
  const std::string_view text = enum_text(c);
  return text.empty() ? "unknown" : text;
}

}  // namespace tervik::domain
