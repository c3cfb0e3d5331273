#pragma once
// The service as a list of subsystems. Each has a name, an asynchronous start that reports a start-up error and
// an asynchronous stop. They start in list order and stop in reverse order, all stops within one deadline.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/startup_error.hpp"

namespace tervik::service {

/// Stops keep their deadline with `with_deadline` (common/with_deadline.hpp).
using StopDeadline = MonoTime;

class Subsystem {
 public:
  virtual ~Subsystem() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  /// Brings the subsystem up; the error, with its own context chain, ends the service's start. Cancellable:
  /// the service may stop while a start still runs.
  virtual boost::asio::awaitable<std::expected<void, StartupError>> start() = 0;
  /// Takes the subsystem down by `deadline`, giving up (and logging) what is left then. Runs for every
  /// subsystem whose start began, whether it finished, failed or was cancelled, so it copes with a partial
  /// start. Never fails.
  virtual boost::asio::awaitable<void> stop(StopDeadline deadline) = 0;
};

class SubsystemList {
 public:
  explicit SubsystemList(std::vector<std::shared_ptr<Subsystem>> subsystems) : subsystems_(std::move(subsystems)) {}

  /// Starts the subsystems in list order; the first error ends the start and is returned unchanged. When
  /// cancelled, the subsystem whose start runs is cancelled with it.
  boost::asio::awaitable<std::expected<void, StartupError>> start();

  /// Stops every subsystem whose start began, in reverse order, each given the deadline `budget` from now.
  /// A second call stops nothing.
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration budget);

 private:
  std::vector<std::shared_ptr<Subsystem>> subsystems_;
  std::size_t entered_ = 0;  // subsystems whose start began
};

}  // namespace tervik::service
