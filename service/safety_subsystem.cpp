#include "service/safety_subsystem.hpp"

#include "common/log.hpp"
#include "common/with_deadline.hpp"
#include "service/ipc_handler.hpp"
#include "service/log_target.hpp"

namespace tervik::service {
namespace asio = boost::asio;

asio::awaitable<std::expected<void, StartupError>> SafetySubsystem::start() {
  auto source = std::make_shared<safety::HttpSafetyStatusSource>(config_.control_plane_url);
  service_ = std::make_shared<safety::KillSwitchService>(
      std::move(source), engine_->engine(), SystemClock::instance(),
      [](const engine::EngineError& e) { return to_ipc_error(e).message(); });
  game_watch_ = std::make_shared<safety::GameWatch>();
  shutdown_ = std::make_shared<safety::ShutdownSignal>();
  (void)tasks_.spawn(
      runtime_.main_executor(), [service = service_, shutdown = shutdown_, period = config_.killswitch_poll_interval] {
        return service->killswitch_sync_loop(std::chrono::duration_cast<std::chrono::milliseconds>(period), shutdown);
      });
  co_return std::expected<void, StartupError>{};
}

asio::awaitable<void> SafetySubsystem::stop(StopDeadline deadline) {
  if (shutdown_) shutdown_->set(true);
  if (let_go_) {
    game_watch_.reset();
    co_return;
  }
  const bool ended = co_await with_deadline(tasks_.wait_all(), deadline);
  if (!ended) {
    log::warn(kLogTarget, "kill-switch sync task did not end in time; cancelled");
  }
  co_await tasks_.stop();
  game_watch_.reset();  // its threads end with it
}

}  // namespace tervik::service
