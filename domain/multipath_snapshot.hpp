#pragma once
// What a two-path session reports of its multipath state: the multipath core fills it, manual and automatic
// sessions publish it, the pipe's status records carry it.
#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_text.hpp"
#include "domain/interface_medium.hpp"
#include "domain/multipath_policy.hpp"

namespace tervik::domain {

enum class MultipathMode : std::uint8_t { Redundant, Inhibited };  // "redundant", "inhibited"
enum class InhibitReason : std::uint8_t { CorrelatedLoss, QueuingDelay, UplinkSaturation };
enum class PathState : std::uint8_t { Unknown, Up, Down, Draining };
BOOST_DESCRIBE_ENUM(MultipathMode, Redundant, Inhibited)
BOOST_DESCRIBE_ENUM(InhibitReason, CorrelatedLoss, QueuingDelay, UplinkSaturation)
BOOST_DESCRIBE_ENUM(PathState, Unknown, Up, Down, Draining)

[[nodiscard]] constexpr std::string_view to_text(MultipathMode v) noexcept {
  return enum_text(v);
}
[[nodiscard]] constexpr std::string_view to_text(InhibitReason v) noexcept {
  return enum_text(v);
}
[[nodiscard]] constexpr std::string_view to_text(PathState v) noexcept {
  return enum_text(v);
}

struct PathStatsSnapshot {
  std::uint16_t path_id = 0;
  PathState state = PathState::Unknown;
  std::string interface_name;
  InterfaceMedium medium = InterfaceMedium::Other;
  bool is_physical_up = true;
  std::uint64_t tx_frames = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t rx_frames = 0;
  std::uint64_t rx_first = 0;
  std::uint64_t rx_duplicates = 0;
  std::uint64_t probes_sent = 0;
  std::uint64_t probes_acked = 0;
  std::uint64_t probes_lost = 0;
  double loss_rate = 0.0;
  std::optional<double> srtt_ms;  // null when absent or not finite
  std::optional<double> rttvar_ms;
  std::optional<double> min_rtt_ms;
  friend bool operator==(const PathStatsSnapshot&, const PathStatsSnapshot&) = default;
};
BOOST_DESCRIBE_STRUCT(PathStatsSnapshot, (),
                      (path_id, state, interface_name, medium, is_physical_up, tx_frames, tx_bytes, tx_errors,
                       rx_frames, rx_first, rx_duplicates, probes_sent, probes_acked, probes_lost, loss_rate, srtt_ms,
                       rttvar_ms, min_rtt_ms))

struct MultipathSnapshot {
  MultipathMode mode = MultipathMode::Redundant;
  MultipathPolicy policy = MultipathPolicy::LowestLatencyFirst;
  std::optional<InhibitReason> inhibit_reason;  // omitted when absent
  std::uint16_t active_path = 0;
  std::uint64_t mode_transitions = 0;
  std::uint64_t failovers = 0;
  double joint_loss_rate = 0.0;
  double loss_correlation = 0.0;
  double logical_uplink_bps = 0.0;
  double wire_uplink_bps = 0.0;
  std::vector<PathStatsSnapshot> paths;
  friend bool operator==(const MultipathSnapshot&, const MultipathSnapshot&) = default;
};
BOOST_DESCRIBE_STRUCT(MultipathSnapshot, (),
                      (mode, policy, inhibit_reason, active_path, mode_transitions, failovers, joint_loss_rate,
                       loss_correlation, logical_uplink_bps, wire_uplink_bps, paths))

}  // namespace tervik::domain
