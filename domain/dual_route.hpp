#pragma once
// The user's dual-route setting and the one rule that turns it into a multipath policy and back. Read from the
// environment (TERVIK_DUAL_ROUTE), the route preferences and the pipe; applied by manual and automatic sessions.
#include <cstdint>
#include <string_view>

#include "common/enum_text.hpp"
#include "domain/multipath_policy.hpp"

namespace tervik::domain {

enum class DualRouteMode : std::uint8_t { Off = 0, Adaptive = 1, Always = 2 };

BOOST_DESCRIBE_ENUM(DualRouteMode, Off, Adaptive, Always)

/// "off", "adaptive", "always".
[[nodiscard]] constexpr std::string_view to_text(DualRouteMode v) noexcept {
  return enum_text(v);
}

/// A setting's text: "0", "no", "off", "false" -> off; "1", "on", "true", "always" -> always (trimmed, ASCII case
/// ignored); anything else -> adaptive.
[[nodiscard]] DualRouteMode parse_dual_route_setting(std::string_view value);

/// Off keeps a hot standby, adaptive duplicates while it pays, always sends on the lowest-latency path first.
[[nodiscard]] MultipathPolicy policy_for_dual_route(DualRouteMode mode) noexcept;
/// The mode a policy came from; both duplicating policies are "always".
[[nodiscard]] DualRouteMode dual_route_for_policy(MultipathPolicy policy) noexcept;

}  // namespace tervik::domain
