#pragma once
// The per-game capture the service hands to the engine.
#include "service/engine.hpp"

namespace tervik::service {

/// Until the per-game capture of the interception layer is wired in, a session starts without one: it
/// carries no game traffic, and that is logged once per session at warning level.
[[nodiscard]] GameCaptureStarter unavailable_game_capture();

}  // namespace tervik::service
