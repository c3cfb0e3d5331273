#include "ipc/datapath_stats.hpp"

#include <cmath>

#include "json/describe.hpp"

namespace tervik::ipc {

double datapath_avg_batch(std::uint64_t packets, std::uint64_t batches) noexcept {
  if (batches == 0) return 0.0;
  return std::round(static_cast<double>(packets) / static_cast<double>(batches) * 100.0) / 100.0;
}

std::uint64_t datapath_sticky_direct_flows(std::uint64_t flows, std::uint64_t overlay_flows) noexcept {
  return overlay_flows > flows ? 0 : flows - overlay_flows;
}

double latency_ns_to_us(std::uint64_t ns) noexcept {
  return std::round(static_cast<double>(ns) / 1000.0 * 10.0) / 10.0;
}

void fill_derived(DatapathStats& s) noexcept {
  s.gates = 0;
  s.sticky_direct_flows = datapath_sticky_direct_flows(s.flows, s.overlay_flows);
  s.drops_total = s.fixed_egress_drops + s.reinject_errors + s.reply_queue_full + s.reply_inject_errors;
  s.avg_batch = datapath_avg_batch(s.packets, s.batches);
}

}  // namespace tervik::ipc

namespace tervik::json {

// The records are described next to their types; here only what differs from the default rules: members a
// sender may leave out.
template <>
struct JsonRecord<ipc::LatencySummary> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct LatencySummary";
};
template <>
struct JsonRecord<ipc::DatapathStages> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct DatapathStages";
  static constexpr MemberRule rule(std::string_view m) { return {.defaulted = m == "wake_to_routed"}; }
};
template <>
struct JsonRecord<ipc::DatapathStats> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct DatapathStats";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "gates" || m == "sticky_direct_flows" || m == "overlay_bytes" || m == "direct_bytes" ||
                         m == "stages"};
  }
};
template <>
struct JsonRecord<ipc::CaptureStats> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct CaptureStats";
};

}  // namespace tervik::json

namespace tervik::ipc {

TERVIK_JSON_RECORD(LatencySummary)
TERVIK_JSON_RECORD(DatapathStages)
TERVIK_JSON_RECORD(DatapathStats)
TERVIK_JSON_RECORD(CaptureStats)

}  // namespace tervik::ipc
