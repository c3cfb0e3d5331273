#pragma once
// What every page command shares for the life of the client: the environment it reads, the pool where
// blocking work runs, the one-time service start flag and the control plane's HTTPS seam.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "client/control_plane_http.hpp"
#include "common/blocking_executor.hpp"
#include "common/env.hpp"

namespace tervik::client {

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
};

}  // namespace tervik::client
