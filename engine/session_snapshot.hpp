#pragma once
// Two conversion steps run while walking tables: one manual session into its status record, and one
// aggregated destination into the destination record of a measurement report.
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "common/clock.hpp"
#include "engine/session_block.hpp"
#include "ipc/session_stats.hpp"

namespace tervik::engine {

/// The status record of one manual session at `now`.
[[nodiscard]] SessionStatus snapshot_engine_session(const SessionBlock& block, MonoTime now);

/// Whole milliseconds from `start` to `now`, saturating; 0 when `start` lies after `now`.
[[nodiscard]] std::uint64_t uptime_ms(MonoTime start, MonoTime now) noexcept;

enum class DestinationClass : std::uint8_t { SdrPing = 0, SdrSession = 1, Community = 2, Unknown = 3 };
inline constexpr std::uint8_t kEmptyDestinationSlot = 255;

struct AggregatedDestination {
  std::uint8_t class_byte = kEmptyDestinationSlot;
  std::array<std::uint8_t, 3> prefix24{};
  std::uint32_t egress_id = 0;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
};

struct DestinationRecord {
  std::optional<std::uint32_t> rpp_p50_us;
  std::uint64_t bytes = 0;
  std::uint32_t egress_id = 0;
  std::uint16_t pps = 0;
  DestinationClass destination_class = DestinationClass::Unknown;
  std::array<std::uint8_t, 3> prefix24{};
  friend bool operator==(const DestinationRecord&, const DestinationRecord&) = default;
};

/// `interval_s` is at least 1.0 (the caller passes the larger of the measured interval and 1.0). Nothing for
/// an empty slot.
[[nodiscard]] std::optional<DestinationRecord> rate_destination(
    const AggregatedDestination& d, double interval_s, const std::unordered_map<std::uint32_t, std::uint32_t>& p50_us);

}  // namespace tervik::engine
