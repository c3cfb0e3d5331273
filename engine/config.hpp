#pragma once
// The engine's copy of its settings, built once at start and read without a lock afterwards.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crypto/keypair.hpp"
#include "ipc/interfaces.hpp"

namespace tervik::engine {

/// Tuning values that seed each session's multipath state; their use belongs to that state.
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

/// The adapter a tunnel socket leaves by, under the label sessions report it with.
struct PathInterfaceLabel {
  std::string label;
  InterfaceMedium medium = InterfaceMedium::Other;
};
/// Finds the adapter of a path from its local IPv4 address (host order) and its peer's; may block briefly on
/// the system's adapter list.
using PathInterfaceLookup = std::function<PathInterfaceLabel(std::uint32_t local_addr, std::uint32_t peer_addr)>;

struct EngineConfig {
  MultipathTuning multipath;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(1);
  std::uint32_t handshake_attempts = 3;  // never 0
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds probe_interval = std::chrono::milliseconds(100);
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(10);
  /// Every path Down and nothing authentic from the relay for this long: the session handshakes again.
  std::chrono::nanoseconds relay_silence_bound = std::chrono::seconds(3);
  crypto::Keypair client_keypair;
  /// Names each session path's adapter, which the interface list then shows with the path's role; empty:
  /// paths stay unnamed.
  PathInterfaceLookup path_interface;
};

}  // namespace tervik::engine
