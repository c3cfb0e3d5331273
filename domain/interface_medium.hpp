#pragma once
// What kind of link an adapter is: the interface inventory, the multipath state's disjointness rule and the
// pipe's interface records all speak of the same media.
#include <cstdint>
#include <string_view>

#include "common/enum_text.hpp"

namespace tervik::domain {

enum class InterfaceMedium : std::uint8_t { Ethernet, WiFi, Cellular5G, Other };

BOOST_DESCRIBE_ENUM(InterfaceMedium, Ethernet, WiFi, Cellular5G, Other)

/// "ethernet", "wi_fi", "cellular_5g", "other".
[[nodiscard]] constexpr std::string_view to_text(InterfaceMedium v) noexcept {
  return enum_text(v);
}

}  // namespace tervik::domain
