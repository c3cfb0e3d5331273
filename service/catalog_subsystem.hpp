#pragma once
// The regional catalogs as a subsystem of the service: the stores are opened from the settings (after the
// persisted configuration, before the engine), each is moved into its refresh task, and the tasks end at stop.
// A catalog configuration that fails disables the regional catalog; the service starts without it.
#include <memory>

#include "catalog/config.hpp"
#include "catalog/fetcher.hpp"
#include "catalog/refresh.hpp"
#include "catalog/store.hpp"
#include "common/env.hpp"
#include "common/task_group.hpp"
#include "service/service_runtime.hpp"
#include "service/subsystem.hpp"

namespace tervik::service {

class CatalogSubsystem final : public Subsystem {
 public:
  /// `env` is the service's (over the persisted configuration) and outlives the subsystem.
  CatalogSubsystem(ServiceRuntime& runtime, const Environment& env, catalog::FetcherFactory make_fetcher);

  [[nodiscard]] std::string_view name() const override { return "catalog"; }
  /// Opens the stores and starts one refresh task each. Never fails: a settings error is logged as "regional
  /// catalog disabled" (field err) and the service runs without stores.
  boost::asio::awaitable<std::expected<void, StartupError>> start() override;
  /// Cancels the refresh tasks and waits for them until the deadline. An attempt that is writing the cache
  /// file completes that write first, so the file holds the old or the new object.
  boost::asio::awaitable<void> stop(StopDeadline deadline) override;

  /// Game id -> its shared catalog, for the engine and the routing hub; filled by start(), fixed afterwards.
  [[nodiscard]] const catalog::CatalogMap& catalogs() const noexcept { return catalogs_; }

 private:
  ServiceRuntime& runtime_;
  const Environment& env_;
  catalog::FetcherFactory make_fetcher_;
  std::shared_ptr<catalog::SteadyRefreshTimer> timer_ = std::make_shared<catalog::SteadyRefreshTimer>();
  catalog::CatalogMap catalogs_;
  TaskGroup tasks_;
};

}  // namespace tervik::service
