#pragma once
// The routing hub as a subsystem of the service, wired only while automatic routing is offered: one hub task per
// route profile over the catalog, the kill switches, the game watch and the one capture supervisor of the
// service, whose sessions are automatic sessions through the control-plane client.
#include <memory>
#include <mutex>
#include <vector>

#include "common/env.hpp"
#include "common/task_group.hpp"
#include "hub/supervised_capture.hpp"
#include "intercept/datapath_backend.hpp"
#include "platform/device_io.hpp"
#include "platform/sim_wfp_driver.hpp"
#include "service/catalog_subsystem.hpp"
#include "service/route_profile_subsystem.hpp"
#include "service/safety_subsystem.hpp"
#include "service/service_runtime.hpp"
#include "service/service_switches.hpp"
#include "service/subsystem.hpp"

namespace tervik::service {

/// Every capture backend of automatic sessions, in the order auto considers them.
[[nodiscard]] intercept::DatapathBackends capture_backends();

/// The simulated drivers a backend choice runs on: the divert engine unless the Linux capture is named, and the
/// callout driver under its device path when the setting names it. Kept for the life of the capture.
struct SimulatedDrivers {
  std::shared_ptr<platform::SimWfpDriver> callout;
  platform::DeviceRegistration callout_device;
};
[[nodiscard]] SimulatedDrivers install_simulated_drivers(std::string_view choice);

class RoutingHubSubsystem final : public Subsystem {
 public:
  /// `env` and `switches` are the service's and outlive the subsystem; the other subsystems start before this one.
  RoutingHubSubsystem(ServiceRuntime& runtime, const Environment& env, const ServiceSwitches& switches,
                      std::shared_ptr<const CatalogSubsystem> catalogs,
                      std::shared_ptr<const RouteProfileSubsystem> profiles,
                      std::shared_ptr<const SafetySubsystem> safety);
  ~RoutingHubSubsystem() override;

  [[nodiscard]] std::string_view name() const override { return "routing hub"; }
  /// Builds the capture supervisor and starts one hub task per route profile. Never fails.
  boost::asio::awaitable<std::expected<void, StartupError>> start() override;
  /// The roles of the adapters the automatic sessions use; none before the start or after the stop.
  [[nodiscard]] std::vector<hub::InterfaceRole> interface_roles() const;
  /// Ends the hub tasks (each stops its game's capture) and drops the capture supervisor with its datapath.
  boost::asio::awaitable<void> stop(StopDeadline deadline) override;

 private:
  struct Parts;
  ServiceRuntime& runtime_;
  const Environment& env_;
  const ServiceSwitches& switches_;
  std::shared_ptr<const CatalogSubsystem> catalogs_;
  std::shared_ptr<const RouteProfileSubsystem> profiles_;
  std::shared_ptr<const SafetySubsystem> safety_;
  mutable std::mutex parts_mu_;  // parts_ is read by IPC threads
  std::shared_ptr<Parts> parts_;
  // Shared with the prewarm starter, which capture supervision may call after this object went.
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
};

}  // namespace tervik::service
