#pragma once
// When a datagram of a two-path session also goes out on the second path. Manual sessions, automatic sessions,
// the pipe's records and the route preferences all speak of the same policy.
#include <cstdint>
#include <string_view>

#include "common/enum_text.hpp"

namespace tervik::domain {

enum class MultipathPolicy : std::uint8_t {
  LowestLatencyFirst,
  AdaptiveDuplication,
  DisjointPhysicalDuplication,
  HotStandbyZeroRtt,
};

BOOST_DESCRIBE_ENUM(MultipathPolicy, LowestLatencyFirst, AdaptiveDuplication, DisjointPhysicalDuplication,
                    HotStandbyZeroRtt)

/// "lowest_latency_first", "adaptive_duplication", "disjoint_physical_duplication", "hot_standby_zero_rtt".
[[nodiscard]] constexpr std::string_view to_text(MultipathPolicy v) noexcept {
  return enum_text(v);
}

}  // namespace tervik::domain
