#include "engine/session_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tervik::engine {

std::uint64_t uptime_ms(MonoTime start, MonoTime now) noexcept {
  if (start > now) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // A steady_clock difference fits in 64 bits of nanoseconds, so the millisecond value never saturates here;
  // the guard keeps the rule if the clock type ever widens.
  const auto ms = static_cast<std::uint64_t>(ns) / 1'000'000;
  return std::min<std::uint64_t>(ms, std::numeric_limits<std::uint64_t>::max());
}

ipc::SessionStatus snapshot_engine_session(const SessionBlock& b, MonoTime now) {
  ipc::SessionStatus s;
  s.connection_id = b.connection_id;
  s.pid = b.pid;
  s.game_name = b.game_name;
  s.relay_addr = b.relay_addr;
  s.secondary_relay_addr = b.secondary_relay_addr;
  switch (b.load_state()) {
    case kStateActive:
      s.state = ipc::SessionState::Active;
      break;
    case kStateDraining:
      s.state = ipc::SessionState::Draining;
      break;
    default:
      s.state = ipc::SessionState::Closed;
      break;
  }
  s.interception_backend = b.backend_name;
  s.uptime_ms = uptime_ms(b.started_at, now);
  s.stats = b.stats.snapshot_session_counters();
  s.transport = b.stats.transport_label();
  if (const auto n = b.rehandshakes.load(std::memory_order_relaxed); n > 0) s.rehandshakes = n;
  {
    std::lock_guard lock(b.end_mutex);
    if (!b.end_reason.empty()) s.end_reason = b.end_reason;
  }
  return s;
}

}  // namespace tervik::engine
