#pragma once
// The service main task: the settings, then its subsystems started in order, served until the stop signal (or
// until the IPC accept loop fails), then stopped in reverse. And the process entry around it.
#include <boost/asio/awaitable.hpp>
#include <expected>

#include "common/env.hpp"
#include "common/startup_error.hpp"
#include "service/service_runtime.hpp"

namespace tervik::service {

/// Runs the whole service on the runtime's main executor. Success after an orderly stop; the error that
/// ended the start (with its context chain) or the accept loop otherwise. `env` is never changed: the
/// persisted control-plane configuration becomes a layer under it for the settings read after it.
boost::asio::awaitable<std::expected<void, StartupError>> run_service(ServiceRuntime& runtime, const Environment& env);

/// The process: builds the runtime with the configured worker count, runs the service and returns the exit
/// status: 0 after an orderly stop, 1 after a failed start or a failed accept loop, reported once on standard
/// error as "Error: " and the error's chain.
[[nodiscard]] int service_main(const Environment& env);

}  // namespace tervik::service
