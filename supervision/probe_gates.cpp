#include "supervision/probe_gates.hpp"

namespace tervik::supervision {

class InterfaceProbeGates::Gate final : public intercept::ProbeGate {
 public:
  explicit Gate(const Clock* clock) : clock_(clock) {}
  bool allow_probe() override {
    const MonoTime now = clock_->mono_now();
    std::lock_guard lock(mu_);
    if (last_ && now < *last_ + kProbeSpacing) return false;
    last_ = now;
    return true;
  }

 private:
  const Clock* clock_;
  std::mutex mu_;
  std::optional<MonoTime> last_;
};

std::shared_ptr<intercept::ProbeGate> InterfaceProbeGates::gate_for_interface(std::uint32_t if_index) {
  std::lock_guard lock(mu_);
  std::erase_if(gates_, [](const auto& entry) { return entry.second.expired(); });
  if (auto gate = gates_[if_index].lock()) return gate;
  auto gate = std::make_shared<Gate>(clock_);
  gates_[if_index] = gate;
  return gate;
}

}  // namespace tervik::supervision
