#include "service/game_capture_starter.hpp"

#include "common/log.hpp"

namespace tervik::service {

namespace {
class NoCapture final : public GameCaptureHandle {};
}  // namespace

GameCaptureStarter unavailable_game_capture() {
  return
      [](intercept::InterceptionBackend&,
         GameCaptureRequest request) -> std::expected<std::unique_ptr<GameCaptureHandle>, intercept::InterceptError> {
        log::warn(kEngineLogTarget, "per-game capture unavailable in this build; the session carries no game traffic",
                  {log::field("pid", request.pid)});
        return std::make_unique<NoCapture>();
      };
}

}  // namespace tervik::service
