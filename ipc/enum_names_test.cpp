// The wire texts and printed names of the pipe's enumerations, letter for letter: they come from one listing per
// type, and a renamed enumerator must not change a byte on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/error.hpp"
#include "ipc/interfaces.hpp"
#include "ipc/route_profile.hpp"
#include "ipc/session_stats.hpp"
#include "ipc/values.hpp"
#include "json/reader.hpp"

namespace tervik::ipc {
namespace {

template <class E>
void expect_names(const std::vector<std::string_view>& texts, const std::vector<std::string_view>& printed) {
  ASSERT_EQ(enum_values<E>().size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const E v = static_cast<E>(i);
    SCOPED_TRACE(texts[i]);
    json::JsonWriter w;
    write_json(w, v);
    EXPECT_EQ(w.str(), "\"" + std::string(texts[i]) + "\"");
    auto parsed = json::parse_json(w.str());
    ASSERT_TRUE(parsed.has_value());
    E back{};
    ASSERT_TRUE(read_json(*parsed, back).has_value());
    EXPECT_EQ(back, v);
    if constexpr (requires(DebugFmt& f) { debug_print(f, v); }) {
      std::string out;
      DebugFmt f(out, false);
      debug_print(f, v);
      EXPECT_EQ(out, printed[i]);
    }
  }
}

TEST(EnumNames, WireTextsAndPrintedNames) {
  expect_names<SessionState>({"active", "draining", "closed"}, {"Active", "Draining", "Closed"});
  expect_names<MultipathMode>({"redundant", "inhibited"}, {"Redundant", "Inhibited"});
  expect_names<MultipathPolicy>(
      {"lowest_latency_first", "adaptive_duplication", "disjoint_physical_duplication", "hot_standby_zero_rtt"},
      {"LowestLatencyFirst", "AdaptiveDuplication", "DisjointPhysicalDuplication", "HotStandbyZeroRtt"});
  expect_names<InhibitReason>({"correlated_loss", "queuing_delay", "uplink_saturation"},
                              {"CorrelatedLoss", "QueuingDelay", "UplinkSaturation"});
  expect_names<PathState>({"unknown", "up", "down", "draining"}, {"Unknown", "Up", "Down", "Draining"});
  expect_names<DualRouteMode>({"off", "adaptive", "always"}, {"Off", "Adaptive", "Always"});
  expect_names<InterfaceMedium>({"ethernet", "wi_fi", "cellular_5g", "other"},
                                {"Ethernet", "WiFi", "Cellular5G", "Other"});
  expect_names<EffectiveRouteMode>({"relay", "failsafe_direct", "direct_excluded", "idle"}, {});
}

TEST(EnumNames, ServiceErrorCodesAndPrintedKinds) {
  const std::string_view codes[] = {"io",
                                    "tunnel",
                                    "crypto",
                                    "intercept",
                                    "invalid_json",
                                    "session_already_active",
                                    "pid_already_accelerated",
                                    "session_not_found",
                                    "handshake_timeout",
                                    "payload_too_large",
                                    "no_relay_endpoint",
                                    "peer_rejected",
                                    "unauthorized",
                                    "frame_too_large",
                                    "invalid_request",
                                    "config",
                                    "update_error",
                                    "unsupported"};
  ASSERT_EQ(enum_values<ServiceErrorKind>().size(), std::size(codes));
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(service_error_code(static_cast<ServiceErrorKind>(i)), codes[i]);
  }
  EXPECT_EQ(enum_identifier(ServiceErrorKind::PidAlreadyAccelerated), "PidAlreadyAccelerated");
}

}  // namespace
}  // namespace tervik::ipc
