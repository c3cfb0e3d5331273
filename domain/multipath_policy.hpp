#pragma once
// When a datagram of a two-path session also goes out on the second path. Manual sessions, automatic sessions,
// the pipe's records and the route preferences all speak of the same policy.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tervik::domain {

enum class MultipathPolicy : std::uint8_t {
  LowestLatencyFirst,
  AdaptiveDuplication,
  DisjointPhysicalDuplication,
  HotStandbyZeroRtt,
};

/// The wire and log texts, in enumerator order.
inline constexpr std::string_view kMultipathPolicyTexts[] = {"lowest_latency_first", "adaptive_duplication",
                                                             "disjoint_physical_duplication", "hot_standby_zero_rtt"};

[[nodiscard]] constexpr std::string_view to_text(MultipathPolicy v) noexcept {
  return kMultipathPolicyTexts[static_cast<std::size_t>(v)];
}

}  // namespace tervik::domain
