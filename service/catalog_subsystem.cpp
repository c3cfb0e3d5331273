#include "service/catalog_subsystem.hpp"

#include "common/log.hpp"
#include "common/with_deadline.hpp"
#include "service/log_target.hpp"

namespace tervik::service {
namespace asio = boost::asio;

CatalogSubsystem::CatalogSubsystem(ServiceRuntime& runtime, const Environment& env,
                                   catalog::FetcherFactory make_fetcher)
    : runtime_(runtime), env_(env), make_fetcher_(std::move(make_fetcher)) {}

asio::awaitable<std::expected<void, StartupError>> CatalogSubsystem::start() {
  auto stores = catalog::load_catalog_config(env_, make_fetcher_);
  if (!stores) {
    // Only the error's own text: a cause it carries stays out of the log line.
    log::warn(kLogTarget, "regional catalog disabled", {log::field("err", stores.error().text())});
    co_return std::expected<void, StartupError>{};
  }
  auto interval = catalog::catalog_refresh_interval(env_);
  if (!interval) {
    log::warn(kLogTarget, "catalog refresh interval ignored", {log::field("err", interval.error())});
    interval = std::chrono::milliseconds(catalog::kRefreshInterval);
  }
  for (auto& store : *stores) {
    catalogs_.emplace(store.game_id, store.shared_catalog);
    // The task owns what it waits on: it may outlive this object when the stop deadline passes mid-request.
    tasks_.spawn(runtime_.worker_executor(),
                 [store = std::move(store), timer = timer_, files = runtime_.blocking(), every = *interval]() mutable {
                   return catalog::run_catalog_refresh(
                       std::move(store), catalog::RefreshContext{SystemClock::instance(), *timer, *files}, every);
                 });
  }
  co_return std::expected<void, StartupError>{};
}

asio::awaitable<void> CatalogSubsystem::stop(StopDeadline deadline) {
  const bool ended = co_await with_deadline(tasks_.stop(), deadline);
  if (!ended) log::warn(kLogTarget, "catalog refresh did not end before the stop deadline");
  co_return;
}

}  // namespace tervik::service
