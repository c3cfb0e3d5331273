#include "hub/hub_pass.hpp"

#include <utility>

namespace tervik::hub {

PassPlan HubPassCore::pass(const PassInputs& in) noexcept {
  PassPlan plan;
  plan.active = in.enabled && !in.switch_on;
  if (plan.active && in.generation) {
    const std::uint64_t generation = *in.generation;
    if (!rules_registered_ || rules_generation_ != generation) {
      plan.register_rules = true;
      rules_registered_ = true;
      rules_generation_ = generation;
    }
    if (in.settings_ready || settings_loaded_) {
      settings_loaded_ = true;
      if (capture_armed_ && capture_generation_ == generation) {
        plan.capture = CaptureStep::Supervise;
      } else {
        plan.capture = CaptureStep::Arm;
        capture_armed_ = true;
        capture_generation_ = generation;
      }
      return plan;
    }
    // Without settings the game stays watched: the rules are kept for the pass that reads them.
    plan.settings_failed = true;
  } else if (rules_registered_) {
    plan.unregister_rules = true;
    rules_registered_ = false;
  }
  if (capture_armed_) {
    plan.capture = CaptureStep::Disarm;
    capture_armed_ = false;
  }
  return plan;
}

bool HubPassCore::end() noexcept {
  return std::exchange(capture_armed_, false);
}

bool SettingsFailureNote::failed(const std::string& error) {
  if (last_ == error) return false;
  last_ = error;
  return true;
}

}  // namespace tervik::hub
