#pragma once
// Service-wide probe pacing: a key passes at most once per window, and nothing passes within a window
// after the last probe of any session loop.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/clock.hpp"

namespace tervik::engine {

inline constexpr std::chrono::nanoseconds kSendGateWindow{222'223'000};

struct SendGate {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, MonoTime> recent;
  std::unordered_map<std::uint32_t, std::uint64_t> passes;
  std::optional<MonoTime> last_probe;

  /// With `mutex` held: drops expired `recent` entries (a stored instant after `now` stays).
  void expire_recent(MonoTime now);
  /// With `mutex` held: `last_probe` unset or expired.
  [[nodiscard]] bool probe_window_open(MonoTime now) const;
  /// Takes the lock.
  [[nodiscard]] bool try_pass(std::uint32_t key, MonoTime now);
};

[[nodiscard]] inline bool gate_expired(MonoTime stored, MonoTime now) {
  return stored <= now && now - stored >= kSendGateWindow;
}

}  // namespace tervik::engine
