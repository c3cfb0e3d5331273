#pragma once
// The field test's pacing of prewarm probes: one gate per key (the interface a session measures from), all gates
// of one maker sharing one map, so every session on an interface draws from the same pace.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/clock.hpp"
#include "intercept/capture_supervision.hpp"

namespace tervik::bench {

/// A gate passes when strictly more than this has gone by since its key last passed.
inline constexpr std::chrono::nanoseconds kGateSpacing{222'222'999};

class PerKeyGates final : public intercept::ProbeGateMaker, public std::enable_shared_from_this<PerKeyGates> {
 public:
  /// `clock` outlives the maker and every gate made from it.
  explicit PerKeyGates(const Clock* clock = &SystemClock::instance()) : clock_(clock) {}
  /// A gate for `key`; it keeps the shared map alive.
  [[nodiscard]] std::shared_ptr<intercept::ProbeGate> gate_for_interface(std::uint32_t key) override;
  /// True, and records now for `key`, when the key has not passed yet or passed more than kGateSpacing ago.
  [[nodiscard]] bool pass(std::uint32_t key);

 private:
  const Clock* clock_;
  std::mutex mu_;
  std::map<std::uint32_t, MonoTime> last_pass_;  // guarded by mu_
};

}  // namespace tervik::bench
