#include "bench/per_key_gate.hpp"

namespace tervik::bench {

namespace {

class KeyGate final : public intercept::ProbeGate {
 public:
  KeyGate(std::shared_ptr<PerKeyGates> gates, std::uint32_t key) : gates_(std::move(gates)), key_(key) {}
  bool allow_probe() override { return gates_->pass(key_); }

 private:
  std::shared_ptr<PerKeyGates> gates_;
  std::uint32_t key_;
};

}  // namespace

std::shared_ptr<intercept::ProbeGate> PerKeyGates::gate_for_interface(std::uint32_t key) {
  return std::make_shared<KeyGate>(shared_from_this(), key);
}

bool PerKeyGates::pass(std::uint32_t key) {
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  const auto [it, fresh] = last_pass_.try_emplace(key, now);
  if (fresh) return true;
  if (now - it->second <= kGateSpacing) return false;
  it->second = now;
  return true;
}

}  // namespace tervik::bench
