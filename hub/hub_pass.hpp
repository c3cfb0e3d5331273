#pragma once
// The decisions of one routing-hub pass, without I/O: whether the game is to be routed, which of its process
// rules and capture to register, arm, keep or take down, and when the control-plane settings are asked for. The
// driver gathers the inputs (kill switch, profile switch, catalog generation, settings), asks the core and then
// performs the steps in the order the plan lists them.
#include <cstdint>
#include <optional>
#include <string>

namespace tervik::hub {

struct PassInputs {
  bool switch_on = false;  // an enabled kill switch exists for the game
  bool enabled = false;    // the profile's switch
  /// Generation of the game's active catalog object; none without a verified object.
  std::optional<std::uint64_t> generation;
  /// The control-plane settings were read in this pass; once read they are kept for the task's life.
  bool settings_ready = false;
};

enum class CaptureStep : std::uint8_t {
  None,       // nothing armed and nothing to arm
  Supervise,  // armed for this generation: keep it, restart a stopped datapath
  Arm,        // (re-)arm with a new entry and a new destination class index
  Disarm,     // stop the capture and drop the index
};

struct PassPlan {
  bool active = false;          // enabled and no kill switch
  bool register_rules = false;  // (re-)register the object's process rules
  bool unregister_rules = false;
  bool settings_failed = false;  // the game was to be routed but the settings were not at hand
  CaptureStep capture = CaptureStep::None;
};

class HubPassCore {
 public:
  /// True when this pass reaches the settings read: the game is to be routed and no settings are kept yet. The
  /// driver reads the settings only then and hands the outcome to `pass` through `settings_ready`.
  [[nodiscard]] bool wants_settings(bool switch_on, bool enabled, bool has_object) const noexcept {
    return enabled && !switch_on && has_object && !settings_loaded_;
  }

  /// Decides one pass and moves the core's flags as if every step of the plan succeeded.
  [[nodiscard]] PassPlan pass(const PassInputs& in) noexcept;

  /// The end of the task: true when the capture is still armed and must be stopped. The rules stay registered.
  [[nodiscard]] bool end() noexcept;

  [[nodiscard]] bool rules_registered() const noexcept { return rules_registered_; }
  [[nodiscard]] bool capture_armed() const noexcept { return capture_armed_; }
  [[nodiscard]] std::uint64_t capture_generation() const noexcept { return capture_generation_; }

 private:
  bool rules_registered_ = false;
  std::uint64_t rules_generation_ = 0;
  bool capture_armed_ = false;
  std::uint64_t capture_generation_ = 0;
  bool settings_loaded_ = false;
};

/// Decides when a failing settings read is logged: once for each new failure text, again after a success.
class SettingsFailureNote {
 public:
  /// True when `error` differs from the last failure noted since the last success: log it now.
  [[nodiscard]] bool failed(const std::string& error);
  void succeeded() noexcept { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

}  // namespace tervik::hub
