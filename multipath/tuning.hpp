#pragma once
// Tuning values that seed each two-path session's multipath state; their use belongs to that state. Manual
// sessions take them from the engine's settings, automatic sessions from the router's setup.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tervik::multipath {

struct MultipathTuning {
  std::optional<std::uint64_t> uplink_capacity_bps;  // absent: uplink saturation is never reported
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  std::chrono::nanoseconds min_probe_timeout = std::chrono::milliseconds(50);
  std::chrono::nanoseconds max_probe_timeout = std::chrono::seconds(1);
  std::chrono::nanoseconds queuing_threshold = std::chrono::milliseconds(40);
  std::chrono::nanoseconds rtt_window_span = std::chrono::seconds(30);
  std::chrono::nanoseconds inhibit_hold = std::chrono::seconds(5);
  std::chrono::nanoseconds max_inhibit_hold = std::chrono::seconds(60);
  std::chrono::nanoseconds switch_hysteresis = std::chrono::milliseconds(5);
  std::chrono::nanoseconds loss_penalty = std::chrono::milliseconds(200);
  std::chrono::nanoseconds instability_hold = std::chrono::seconds(10);
  std::chrono::nanoseconds instability_queuing_threshold = std::chrono::milliseconds(15);
  std::uint64_t outcome_window_len = 30;
  std::uint64_t min_joint_samples = 10;
  double joint_loss_threshold = 0.1;
  double loss_correlation_threshold = 0.5;
  double uplink_utilisation_threshold = 0.8;
  std::uint32_t loss_limit = 2;
};

}  // namespace tervik::multipath
