#include "engine/send_gate.hpp"

namespace tervik::engine {

void SendGate::expire_recent(MonoTime now) {
  std::erase_if(recent, [&](const auto& kv) { return gate_expired(kv.second, now); });
}

bool SendGate::probe_window_open(MonoTime now) const {
  return !last_probe || gate_expired(*last_probe, now);
}

bool SendGate::try_pass(std::uint32_t key, MonoTime now) {
  std::lock_guard lock(mutex);
  expire_recent(now);
  if (!probe_window_open(now)) return false;
  if (recent.contains(key)) return false;
  passes[key] += 1;
  recent[key] = now;
  return true;
}

}  // namespace tervik::engine
