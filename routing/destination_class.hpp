#pragma once
#include <cstdint>
#include <string_view>

namespace tervik {

/// What a game flow's destination is. Lookups never yield sdr_session; session supervision assigns it.
enum class DestinationClass : std::uint8_t { sdr_ping = 0, sdr_session = 1, community = 2, unknown = 3 };

[[nodiscard]] constexpr std::string_view destination_class_name(DestinationClass c) noexcept {
  switch (c) {
    case DestinationClass::sdr_ping:
      return "sdr_ping";
    case DestinationClass::sdr_session:
      return "sdr_session";
    case DestinationClass::community:
      return "community";
    case DestinationClass::unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace tervik
