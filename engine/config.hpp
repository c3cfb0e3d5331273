#pragma once
// The engine's copy of its settings, built once at start and read without a lock afterwards.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crypto/keypair.hpp"
#include "ipc/interfaces.hpp"
#include "multipath/tuning.hpp"

namespace tervik::engine {

/// The adapter a tunnel socket leaves by, under the label sessions report it with.
struct PathInterfaceLabel {
  std::string label;
  domain::InterfaceMedium medium = domain::InterfaceMedium::Other;
};
/// Finds the adapter of a path from its local IPv4 address (host order) and its peer's; may block briefly on
/// the system's adapter list.
using PathInterfaceLookup = std::function<PathInterfaceLabel(std::uint32_t local_addr, std::uint32_t peer_addr)>;

struct EngineConfig {
  multipath::MultipathTuning multipath;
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
