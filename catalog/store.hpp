#pragma once
// One regional catalog store per game: where its catalog is published, the key every object must verify with,
// the cache file of the last accepted object, and the verified catalog the rest of the service reads.
//
// Owns: its fetcher and its active object. Only `shared_catalog` is shared: one writer (the store's refresh
// task, in set_active_catalog) and any number of readers, each holding the lock only to copy or swap the
// reference.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "catalog/fetcher.hpp"
#include "catalog/object.hpp"
#include "common/startup_error.hpp"

namespace tervik::catalog {

/// The active catalog of one store. A published catalog is never changed; a new one replaces the reference
/// whole, so a reader sees the old or the new catalog, never a mixture.
class SharedCatalog {
 public:
  /// The catalog in force (null before the first one); use it without any lock for as long as needed.
  [[nodiscard]] std::shared_ptr<const RegionCatalog> get() const {
    std::shared_lock lock(mutex_);
    return catalog_;
  }
  void replace(std::shared_ptr<const RegionCatalog> catalog) {
    std::unique_lock lock(mutex_);
    catalog_.swap(catalog);
  }  // the old catalog is released here, outside the lock, unless a reader still holds it

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const RegionCatalog> catalog_;
};

/// Game id -> that game's shared catalog: what the engine and the routing hub read.
using CatalogMap = std::map<std::string, std::shared_ptr<const SharedCatalog>, std::less<>>;

inline constexpr std::string_view kCacheFileName = "active.hvz";
inline constexpr std::size_t kMaxIdentifier = 64;

/// The signed object in force, exactly as read or downloaded, and its digest (64 lower-case hex digits).
struct ActiveObject {
  std::string sha256;
  Bytes bytes;
};

struct CatalogStore {
  /// The store's directory URL: the origin's path, the game id, the region, ending in '/'.
  std::string base_url;
  std::string game_id;
  std::string region;
  std::filesystem::path cache_file;
  std::optional<ActiveObject> active;
  std::shared_ptr<CatalogFetcher> http_client;
  std::shared_ptr<SharedCatalog> shared_catalog = std::make_shared<SharedCatalog>();
  VerifyingKey verifying_key;
};

/// True for 1 to 64 characters, each an ASCII letter, digit or '-'.
[[nodiscard]] bool is_catalog_identifier(std::string_view text) noexcept;

/// Opens one store without any network request, loading its cache file when it passes the object check.
/// Errors, in order: "invalid catalog identifier" (game id, then region); the URL parser's text; "HTTPS catalog
/// root required" (scheme not https, or a user name, password, query or fragment); "catalog base URL"; with a
/// CA file its read error, the PEM parser's text or "empty catalog CA bundle"; the HTTPS client's error.
/// The CA file's certificates are added as trusted roots; when the origin's host is an IP address the
/// client's public roots are then not trusted. A cache file that is missing, unreadable or over 4 MiB is
/// skipped quietly; one that fails the check logs "stored catalog rejected" (field err) and stays on disk.
[[nodiscard]] std::expected<CatalogStore, StartupError> open_catalog_store(
    std::string_view origin, std::string_view game_id, std::string_view region,
    const std::filesystem::path& cache_directory, const VerifyingKey& key,
    const std::optional<std::filesystem::path>& ca_file, const FetcherFactory& make_fetcher);

/// read_catalog_object with the store's key, game id and region.
[[nodiscard]] std::expected<RegionCatalog, CatalogError> reverify_catalog_object(const CatalogStore& store,
                                                                                 ByteSpan object);

/// Installs an object that passed reverify_catalog_object: its digest and bytes become the active pair and
/// the catalog replaces the shared one. Cannot fail.
void set_active_catalog(CatalogStore& store, Bytes object, RegionCatalog catalog);

}  // namespace tervik::catalog
