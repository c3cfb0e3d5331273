#pragma once
// The IPC server as a subsystem of the service: the request handling's shared state wired to the engine, the
// socket, the token file and the accept loop; stopped by ending the accept loop and every connection.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "common/task_group.hpp"
#include "hub/interface_inventory.hpp"
#include "service/engine_subsystem.hpp"
#include "service/ipc_server.hpp"
#include "service/route_profile_subsystem.hpp"
#include "service/safety_subsystem.hpp"
#include "service/service_config.hpp"
#include "service/service_runtime.hpp"
#include "service/service_switches.hpp"
#include "service/subsystem.hpp"

namespace tervik::service {

class IpcSubsystem final : public Subsystem {
 public:
  /// `switches` and `config` are the service's and outlive the subsystem; `engine`, `route_profiles` and `safety`
  /// (null: the requests that need it are unsupported) are started before this one.
  IpcSubsystem(ServiceRuntime& runtime, const ServiceSwitches& switches, const ServiceConfig& config,
               std::shared_ptr<const EngineSubsystem> engine,
               std::shared_ptr<const RouteProfileSubsystem> route_profiles,
               std::shared_ptr<const SafetySubsystem> safety = nullptr);

  [[nodiscard]] std::string_view name() const override { return "ipc"; }
  /// Binds the socket and writes the token file, then accepts clients. Errors: an empty token ("binding IPC
  /// endpoint", configuration error), the socket ("binding IPC endpoint", I/O error), the token file
  /// ("persisting IPC session token").
  boost::asio::awaitable<std::expected<void, StartupError>> start() override;
  /// Ends the accept loop and every connection, waiting for their tasks until the deadline, logs "IPC server
  /// stopped" when it was accepting, and removes the socket.
  boost::asio::awaitable<void> stop(StopDeadline deadline) override;

  /// Where list_physical_interfaces learns the roles of the automatic sessions' adapters; set before the start.
  void set_automatic_interface_roles(std::function<std::vector<hub::InterfaceRole>()> roles) {
    automatic_interface_roles_ = std::move(roles);
  }

  /// Completes when the accept loop ends by a failure that accepting again cannot mend; never after a stop.
  boost::asio::awaitable<std::error_code> failure();

 private:
  using FailureChannel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::error_code)>;

  ServiceRuntime& runtime_;
  const ServiceSwitches& switches_;
  const ServiceConfig& config_;
  std::shared_ptr<const EngineSubsystem> engine_;
  std::shared_ptr<const RouteProfileSubsystem> route_profiles_;
  std::shared_ptr<const SafetySubsystem> safety_;
  std::function<std::vector<hub::InterfaceRole>()> automatic_interface_roles_;
  std::shared_ptr<IpcServer> server_;
  bool accepting_ = false;
  TaskGroup tasks_;  // the accept loop and the forwarding of security events
  std::shared_ptr<FailureChannel> failure_;
};

}  // namespace tervik::service
