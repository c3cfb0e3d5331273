#pragma once
// Game detection and the remote kill switch as a subsystem of the service: the safety service with its
// kill-switch sync task over the control-plane address, and the game watch (empty until games are watched).
// Stopped by asking the sync task to end after its round in progress, which the endpoint client bounds.
#include <memory>

#include "common/task_group.hpp"
#include "safety/game_watch.hpp"
#include "safety/kill_switch_service.hpp"
#include "service/engine_subsystem.hpp"
#include "service/service_config.hpp"
#include "service/service_runtime.hpp"
#include "service/subsystem.hpp"

namespace tervik::service {

class SafetySubsystem final : public Subsystem {
 public:
  /// `config` is the service's and outlives the subsystem; `engine` is started before this one.
  SafetySubsystem(ServiceRuntime& runtime, const ServiceConfig& config, std::shared_ptr<const EngineSubsystem> engine)
      : runtime_(runtime), config_(config), engine_(std::move(engine)) {}

  [[nodiscard]] std::string_view name() const override { return "safety"; }
  /// Builds the safety service and starts the sync task, whose first round runs at once. Never fails.
  boost::asio::awaitable<std::expected<void, StartupError>> start() override;
  /// Sets the stop signal and waits for the sync task until the deadline (then cancels it); stops the game
  /// watch's threads.
  boost::asio::awaitable<void> stop(StopDeadline deadline) override;
  /// For a service that ends by an error: the stop then neither waits for the sync task nor cancels it; the
  /// runtime's end takes it.
  void let_go_at_stop() noexcept { let_go_ = true; }

  /// The safety service once started; null before.
  [[nodiscard]] const std::shared_ptr<safety::KillSwitchService>& service() const noexcept { return service_; }
  /// The game watch once started; null before and after the stop.
  [[nodiscard]] const std::shared_ptr<safety::GameWatch>& game_watch() const noexcept { return game_watch_; }

 private:
  ServiceRuntime& runtime_;
  const ServiceConfig& config_;
  std::shared_ptr<const EngineSubsystem> engine_;
  std::shared_ptr<safety::KillSwitchService> service_;
  std::shared_ptr<safety::GameWatch> game_watch_;
  std::shared_ptr<safety::ShutdownSignal> shutdown_;
  TaskGroup tasks_;  // the sync task
  bool let_go_ = false;
};

}  // namespace tervik::service
