#pragma once
// Switches that choose how the service is wired, read once at start after the persisted control-plane
// configuration is in place (so that configuration can set them too).
#include <string_view>

#include "common/env.hpp"
#include "intercept/datapath_backend.hpp"

namespace tervik::service {

struct ServiceSwitches {
  /// TERVIK_ROUTE_POLICY_V2 is exactly "1": automatic routing is offered (route capabilities).
  bool route_policy_v2 = false;
  /// TERVIK_GAME_CAPTURE is not exactly "none": sessions capture their game's traffic. "none" is for a
  /// process without a divert engine, whose sessions then carry no game traffic.
  bool game_capture = true;
  /// TERVIK_DATAPATH_BACKEND as the engine's interception backend reads it: unset is "auto", which takes the
  /// Linux capture when this machine and process allow it and the WinDivert-shaped backend otherwise.
  std::string_view interception_backend = intercept::kAutoBackend;
};

/// Both switches; a value that is not valid UTF-8 counts as absent. Cannot fail.
[[nodiscard]] ServiceSwitches load_service_switches(const Environment& env);

}  // namespace tervik::service
