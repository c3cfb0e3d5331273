#pragma once
// Keeps one store current: every 240 seconds it reads the store's pointer, and when the pointer names another
// object it builds that object from a delta against the active one or downloads it whole, checks it (digest,
// signature and content, generation), writes the cache file and only then makes it the active catalog. A
// failed attempt changes nothing and is logged once.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>

#include "catalog/error.hpp"
#include "catalog/pointer.hpp"
#include "catalog/store.hpp"
#include "common/blocking_executor.hpp"
#include "common/clock.hpp"

namespace tervik::catalog {

/// From the end of one attempt (success or failure) to the start of the next, unless the settings choose another.
inline constexpr std::chrono::seconds kRefreshInterval{240};
/// The shortest interval a setting may choose: a wrong value slows nothing down to a request loop.
inline constexpr std::chrono::seconds kMinRefreshInterval{1};
inline constexpr std::string_view kPointerName = "latest.json";
inline constexpr std::size_t kMaxObjectFile = object_wire::kMaxObject;
inline constexpr std::size_t kMaxDeltaFile = 4'194'304;

/// What the refresh task sleeps on: a steady timer in the service, a hand-driven one in tests.
class RefreshTimer {
 public:
  virtual ~RefreshTimer() = default;
  /// Completes at `deadline`, at once when it has passed; cancellation ends the wait (and the task).
  [[nodiscard]] virtual boost::asio::awaitable<void> wait_until(MonoTime deadline) = 0;
};

/// A steady_timer on the awaiting coroutine's executor.
class SteadyRefreshTimer final : public RefreshTimer {
 public:
  [[nodiscard]] boost::asio::awaitable<void> wait_until(MonoTime deadline) override;
};

/// What a refresh task needs besides its store. All outlive the task.
struct RefreshContext {
  const Clock& clock;
  RefreshTimer& timer;
  BlockingExecutor& files;  // the cache file's directory creation, write, flush and rename run here
};

/// The file `name` of the store's directory: resolved against base_url, fetched with the store's client,
/// at most `limit` bytes. Errors: the URL parser's text (Url); those of CatalogFetcher::get.
[[nodiscard]] boost::asio::awaitable<std::expected<Bytes, RefreshError>> fetch_catalog_file(CatalogStore& store,
                                                                                            std::string_view name,
                                                                                            std::size_t limit);

/// Checks a candidate for the pointer and installs it; nothing of the store changes on failure. Errors, in
/// order: "catalog object hash"; the object check's text (Object); "catalog generation mismatch"; "catalog
/// generation replay" (not above the active generation); "catalog cache directory"; the file system's text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RefreshError>> download_catalog(CatalogStore& store,
                                                                                         const Pointer& pointer,
                                                                                         Bytes candidate,
                                                                                         BlockingExecutor& files);

/// One attempt: the pointer, then (when the server publishes one from the active object) the delta path, then,
/// if that failed for any reason, the full object. A pointer naming the active object ends the attempt quietly.
/// Errors: the pointer's reading errors, and those of the full path (fetch, then download_catalog); failures
/// of the delta path are dropped.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RefreshError>> refresh_catalog_once(CatalogStore& store,
                                                                                             BlockingExecutor& files);

/// The store's refresh task: an attempt at once, then one `interval` after each attempt ends. A failed attempt logs
/// the warning "catalog refresh failed; retaining current generation" with game_id and err.
/// Never returns; it ends when cancelled (at service stop).
[[nodiscard]] boost::asio::awaitable<void> run_catalog_refresh(CatalogStore store, RefreshContext context,
                                                               std::chrono::milliseconds interval = kRefreshInterval);

}  // namespace tervik::catalog
