#pragma once
// The routing hub as a subsystem of the service, wired only while automatic routing is offered: one hub task per
// route profile over the catalog, the kill switches, the game watch and the one capture supervisor of the
// service, whose sessions are automatic sessions through the control-plane client.
#include <memory>

#include "common/env.hpp"
#include "common/task_group.hpp"
#include "hub/supervised_capture.hpp"
#include "service/catalog_subsystem.hpp"
#include "service/route_profile_subsystem.hpp"
#include "service/safety_subsystem.hpp"
#include "service/service_runtime.hpp"
#include "service/subsystem.hpp"

namespace tervik::service {

class RoutingHubSubsystem final : public Subsystem {
 public:
  /// `env` is the service's and outlives the subsystem; the other subsystems start before this one.
  RoutingHubSubsystem(ServiceRuntime& runtime, const Environment& env, std::shared_ptr<const CatalogSubsystem> catalogs,
                      std::shared_ptr<const RouteProfileSubsystem> profiles,
                      std::shared_ptr<const SafetySubsystem> safety);
  ~RoutingHubSubsystem() override;

  [[nodiscard]] std::string_view name() const override { return "routing hub"; }
  /// Builds the capture supervisor and starts one hub task per route profile. Never fails.
  boost::asio::awaitable<std::expected<void, StartupError>> start() override;
  /// Ends the hub tasks (each stops its game's capture) and drops the capture supervisor with its datapath.
  boost::asio::awaitable<void> stop(StopDeadline deadline) override;

 private:
  struct Parts;
  ServiceRuntime& runtime_;
  const Environment& env_;
  std::shared_ptr<const CatalogSubsystem> catalogs_;
  std::shared_ptr<const RouteProfileSubsystem> profiles_;
  std::shared_ptr<const SafetySubsystem> safety_;
  std::shared_ptr<Parts> parts_;
  TaskGroup tasks_;
};

}  // namespace tervik::service
