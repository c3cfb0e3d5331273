#pragma once
// What every page command shares for the life of the client: the environment it reads, the pool where
// blocking work runs, the one-time service start flag and the control plane's HTTPS seam.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "client/control_plane_http.hpp"
#include "client/update/updater.hpp"
#include "common/blocking_executor.hpp"
#include "common/env.hpp"
#include "common/task_group.hpp"

namespace tervik::client {

/// How the client ends itself after handing over to an installer.
struct AppExit {
  /// Waits on the runtime's timer (tests record the wait instead).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  /// Asks the application shell to end with this exit status.
  std::function<void(int)> exit;
};

struct ClientContext {
  ClientContext(const Environment& e, BlockingExecutor& b, std::shared_ptr<ControlPlaneHttp> http)
      : env(e), blocking(b), control_plane(std::move(http)) {}

  const Environment& env;
  BlockingExecutor& blocking;
  std::shared_ptr<ControlPlaneHttp> control_plane;
  std::optional<std::filesystem::path> program;  // the running program, for its folder
  /// Set once, by the first status query that finds the service unreachable.
  std::atomic<bool> service_start_attempted{false};
  /// The pause after a start attempt before the status is asked again.
  std::chrono::milliseconds start_settle{600};
  /// The update check and install; none: this build offers no updates.
  std::shared_ptr<update::Updater> updater;
  AppExit app_exit;
  /// Tasks that outlive the command that started them (the exit after an install); cancelled when the client goes.
  TaskGroup tasks;
};

}  // namespace tervik::client
