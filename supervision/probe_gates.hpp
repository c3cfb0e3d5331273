#pragma once
// Probe pacing per network interface: every prober on one interface (a prewarm has no game process) asks the same
// gate, which lets one probe through per 222 ms.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "intercept/capture_supervision.hpp"

namespace tervik::supervision {

inline constexpr std::chrono::milliseconds kProbeSpacing{222};

class InterfaceProbeGates final : public intercept::ProbeGateMaker {
 public:
  explicit InterfaceProbeGates(const Clock* clock = &SystemClock::instance()) : clock_(clock) {}
  /// The gate of `if_index`; every caller asking for the same index shares its pace.
  [[nodiscard]] std::shared_ptr<intercept::ProbeGate> gate_for_interface(std::uint32_t if_index) override;

 private:
  class Gate;
  const Clock* clock_;
  std::mutex mu_;
  std::map<std::uint32_t, std::weak_ptr<Gate>> gates_;
};

}  // namespace tervik::supervision
