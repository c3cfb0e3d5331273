#pragma once
// The engine of manual sessions as a subsystem of the service: started with the interception backend and the
// per-game capture the settings choose, stopped by draining every session within the stop deadline.
#include <memory>

#include "engine/engine.hpp"
#include "service/service_config.hpp"
#include "service/service_runtime.hpp"
#include "service/service_switches.hpp"
#include "service/subsystem.hpp"

namespace tervik::service {

class EngineSubsystem final : public Subsystem {
 public:
  /// `switches` and `config` are the service's and outlive the subsystem.
  EngineSubsystem(ServiceRuntime& runtime, const ServiceSwitches& switches, const ServiceConfig& config)
      : runtime_(runtime), switches_(switches), config_(config) {}

  [[nodiscard]] std::string_view name() const override { return "engine"; }
  /// Builds the backend and the engine. Errors: the engine configuration's, with no context.
  boost::asio::awaitable<std::expected<void, StartupError>> start() override;
  /// Refuses new sessions and stops every session side by side: "all acceleration sessions stopped" with
  /// `stopped`, then the engine's own tasks end; or, when the deadline passes first, "session drain exceeded
  /// budget; exiting anyway" and the stops still running are left to end on their own budgets.
  boost::asio::awaitable<void> stop(StopDeadline deadline) override;

  /// The engine once started; null before.
  [[nodiscard]] const std::shared_ptr<engine::Engine>& engine() const noexcept { return engine_; }

 private:
  ServiceRuntime& runtime_;
  const ServiceSwitches& switches_;
  const ServiceConfig& config_;
  std::shared_ptr<engine::Engine> engine_;
};

}  // namespace tervik::service
