#pragma once
// The safety service as the IPC server reaches it: the kill switches in force and the recorded security
// events. Game detection and the remote kill switch implement it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_broadcast.hpp"
#include "ipc/interfaces.hpp"

namespace tervik::safety {

/// The safety service's kill switches and recorded events.
class SafetyService {
 public:
  struct KillSwitch {
    std::string game_id;
    std::string reason;
  };
  virtual ~SafetyService();
  [[nodiscard]] virtual std::optional<KillSwitch> active_kill_switch(std::string_view game) = 0;
  [[nodiscard]] virtual std::vector<std::string> active_kill_switch_ids() = 0;
  [[nodiscard]] virtual std::vector<ipc::SafetyEvent> list_security_events() = 0;
  /// The channel each new security event is sent on; null when the service publishes none.
  [[nodiscard]] virtual std::shared_ptr<EventBroadcast<ipc::SafetyEvent>> security_event_channel() { return nullptr; }
};

}  // namespace tervik::safety
