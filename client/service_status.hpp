#pragma once
// The service's status as the page sees it, and the client's one start of the service when it does not answer.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "client/client_context.hpp"
#include "client/pipe_client.hpp"

namespace tervik::client {

/// One status exchange with what it used.
struct StatusOutcome {
  IpcTarget target;
  IpcCallResult result;
  /// The status reply, or null when the service was not reached or answered another kind.
  [[nodiscard]] const ipc::IpcResponse::Status* status() const noexcept {
    return result ? std::get_if<ipc::IpcResponse::Status>(&result->reply.kind) : nullptr;
  }
};

/// The command that starts the service: TERVIK_UI_SERVICE_START split at blanks when it is set, else
/// "systemctl start tervik-svc.service".
[[nodiscard]] std::vector<std::string> service_start_command(const Environment& env);

/// Looks up the token on the blocking pool and sends one request under its kind's time limit.
boost::asio::awaitable<std::pair<IpcTarget, IpcCallResult>> call_service(ClientContext& ctx,
                                                                         const ipc::IpcRequest& request);

/// The status; when the service does not answer and no start was tried yet in this process, runs the start
/// command (then, when it fails, tervik-svc beside this program), waits start_settle and asks once more.
/// Later and concurrent callers never wait for the start. Never fails.
boost::asio::awaitable<StatusOutcome> get_status_with_autostart(ClientContext& ctx);

}  // namespace tervik::client
