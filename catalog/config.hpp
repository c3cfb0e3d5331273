#pragma once
// The catalog settings, read once per start after the persisted configuration has filled in its defaults:
// which games get a store, for which region, where their cache lies and which key signs their objects.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "catalog/store.hpp"
#include "common/env.hpp"
#include "common/startup_error.hpp"

namespace tervik::catalog {

/// One store per distinct game id of TERVIK_CATALOG_GAMES (items trimmed, empty ones and repeats skipped), in
/// order of first appearance, each caching below TERVIK_CATALOG_CACHE/<game id>; when that list is unset, not
/// Unicode or empty, the single-game form of load_catalog_env. Empty when TERVIK_CATALOG_ORIGIN is unset or not
/// Unicode, whatever else is set.
/// Errors (the start logs "regional catalog disabled" with the text and runs without any store; one failing
/// store fails them all): catalog_region_missing_error; "TERVIK_CATALOG_CACHE"; "TERVIK_CATALOG_CACHE is
/// empty"; the environment reader's or the key decoder's error for TERVIK_CATALOG_SIGNING_PUBLIC_KEY; the
/// errors of open_catalog_store.
[[nodiscard]] std::expected<std::vector<CatalogStore>, StartupError> load_catalog_config(
    const Environment& env, const FetcherFactory& make_fetcher);

/// The single-game form: the game id from TERVIK_CATALOG_GAME ("cs2" when unset or not Unicode), the cache
/// directory TERVIK_CATALOG_CACHE itself. Nothing when TERVIK_CATALOG_ORIGIN is unset or not Unicode.
[[nodiscard]] std::expected<std::optional<CatalogStore>, StartupError> load_catalog_env(
    const Environment& env, const FetcherFactory& make_fetcher);

/// The time between refresh attempts: TERVIK_CATALOG_REFRESH_INTERVAL_MS in milliseconds, kRefreshInterval when
/// unset, raised to kMinRefreshInterval. Errors (the caller keeps kRefreshInterval): invalid_value_text for a value
/// that is not an unsigned decimal.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> catalog_refresh_interval(const Environment& env);

/// The error of an unusable TERVIK_CATALOG_REGION: its text is the variable's name, its cause the environment
/// reader's error.
[[nodiscard]] StartupError catalog_region_missing_error(std::string environment_error);

}  // namespace tervik::catalog
