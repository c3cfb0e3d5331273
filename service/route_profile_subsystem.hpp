#pragma once
// The route profiles as a subsystem of the service: the store is loaded at start from the files beside the IPC
// token file (or in the service data folder without one) and lives until the service ends.
#include <memory>

#include "common/env.hpp"
#include "hub/route_profile_settings.hpp"
#include "hub/route_profile_store.hpp"
#include "service/service_config.hpp"
#include "service/subsystem.hpp"

namespace tervik::service {

class RouteProfileSubsystem final : public Subsystem {
 public:
  /// `env` and `config` are the service's and outlive the subsystem.
  RouteProfileSubsystem(const Environment& env, const ServiceConfig& config) : env_(env), config_(config) {}

  [[nodiscard]] std::string_view name() const override { return "route profiles"; }
  /// Loads every profile; missing or malformed files fall back to the defaults, so it cannot fail.
  boost::asio::awaitable<std::expected<void, StartupError>> start() override;
  /// Nothing to take down: the store stays readable for connections still draining.
  boost::asio::awaitable<void> stop(StopDeadline deadline) override;

  /// The store once started; null before.
  [[nodiscard]] const std::shared_ptr<hub::RouteProfileStore>& store() const noexcept { return store_; }
  /// The machine-wide route settings as read at start (defaults before).
  [[nodiscard]] const hub::RouteProfileSettings& settings() const noexcept { return settings_; }

 private:
  const Environment& env_;
  const ServiceConfig& config_;
  std::shared_ptr<hub::RouteProfileStore> store_;
  hub::RouteProfileSettings settings_;
};

/// The folder of the route-profile files: the token file's folder, else the service data folder.
[[nodiscard]] std::filesystem::path route_profile_folder(const Environment& env, const ServiceConfig& config);

}  // namespace tervik::service
