#include "catalog/config.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "catalog/refresh.hpp"
#include "common/settings_table.hpp"
#include "common/utf8.hpp"

namespace tervik::catalog {
namespace {

constexpr std::string_view kDefaultGame = "cs2";

// What the environment holds, before any check. The Unicode-only variables come through the settings table;
// the two paths are taken as the bytes they are.
struct RawSettings {
  std::optional<std::string> origin;
  std::optional<std::string> games;
  std::optional<std::string> game;
  std::optional<std::string> region;
  std::optional<std::string> signing_key;
};

using Row = SettingRow<RawSettings, StartupError>;

template <std::optional<std::string> RawSettings::*Member>
std::expected<void, StartupError> keep(RawSettings& s, std::string_view value, std::string_view) {
  s.*Member = std::string(value);
  return {};
}

constexpr std::array<Row, 5> kRows = {{
    {"TERVIK_CATALOG_ORIGIN", VarRule::Unicode, &keep<&RawSettings::origin>},
    {"TERVIK_CATALOG_GAMES", VarRule::Unicode, &keep<&RawSettings::games>},
    {"TERVIK_CATALOG_GAME", VarRule::Unicode, &keep<&RawSettings::game>},
    {"TERVIK_CATALOG_REGION", VarRule::Unicode, &keep<&RawSettings::region>},
    {"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", VarRule::Unicode, &keep<&RawSettings::signing_key>},
}};

std::string environment_error(const Environment& env, std::string_view name) {
  const auto value = env.get(name);
  if (!value) return "environment variable not found";
  return "environment variable was not valid unicode: " + quote_text(*value);
}

// What every store of one start shares: steps 4 to 7 of reading the settings.
struct Common {
  std::string origin;
  std::string region;
  std::filesystem::path cache;
  VerifyingKey key;
  std::optional<std::filesystem::path> ca_file;
};

std::expected<Common, StartupError> read_common(const Environment& env, const RawSettings& raw) {
  if (!raw.region) {
    return std::unexpected(catalog_region_missing_error(environment_error(env, "TERVIK_CATALOG_REGION")));
  }
  const auto cache = env.get("TERVIK_CATALOG_CACHE");
  if (!cache) return std::unexpected(StartupError("TERVIK_CATALOG_CACHE"));
  if (cache->empty()) return std::unexpected(StartupError("TERVIK_CATALOG_CACHE is empty"));

  std::optional<VerifyingKey> key;
  if (raw.signing_key) {
    auto parsed = parse_public_key_hex(*raw.signing_key);
    if (!parsed) return std::unexpected(StartupError(parsed.error().to_string()));
    key = *parsed;
  } else if (env.get("TERVIK_CATALOG_SIGNING_PUBLIC_KEY")) {
    return std::unexpected(StartupError(environment_error(env, "TERVIK_CATALOG_SIGNING_PUBLIC_KEY")));
  } else {
    key = compiled_release_public_key();
  }

  std::optional<std::filesystem::path> ca_file;
  if (auto ca = env.get("TERVIK_CATALOG_CA_FILE")) ca_file = std::filesystem::path(std::move(*ca));
  return Common{*raw.origin, *raw.region, std::filesystem::path(*cache), *key, std::move(ca_file)};
}

std::expected<RawSettings, StartupError> read_raw(const Environment& env) {
  RawSettings raw;
  if (auto r = read_settings<RawSettings, StartupError>(env, kRows, raw); !r) return std::unexpected(r.error());
  return raw;
}

std::expected<std::optional<CatalogStore>, StartupError> single_game(const Environment& env, const RawSettings& raw,
                                                                     const FetcherFactory& make_fetcher) {
  if (!raw.origin) return std::optional<CatalogStore>{};
  const std::string game = raw.game.value_or(std::string(kDefaultGame));
  auto common = read_common(env, raw);
  if (!common) return std::unexpected(std::move(common.error()));
  auto store = open_catalog_store(common->origin, game, common->region, common->cache, common->key, common->ca_file,
                                  make_fetcher);
  if (!store) return std::unexpected(std::move(store.error()));
  return std::optional<CatalogStore>(std::move(*store));
}

}  // namespace

StartupError catalog_region_missing_error(std::string environment_error) {
  return StartupError(std::move(environment_error)).context("TERVIK_CATALOG_REGION");
}

std::expected<std::optional<CatalogStore>, StartupError> load_catalog_env(const Environment& env,
                                                                          const FetcherFactory& make_fetcher) {
  auto raw = read_raw(env);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return single_game(env, *raw, make_fetcher);
}

std::expected<std::vector<CatalogStore>, StartupError> load_catalog_config(const Environment& env,
                                                                           const FetcherFactory& make_fetcher) {
  auto raw = read_raw(env);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<CatalogStore> stores;
  if (!raw->origin) return stores;

  std::vector<std::string> games;
  if (raw->games) {
    for (const std::string_view item : split_list_items(*raw->games)) games.emplace_back(item);
  }
  if (games.empty()) {
    auto one = single_game(env, *raw, make_fetcher);
    if (!one) return std::unexpected(std::move(one.error()));
    if (*one) stores.push_back(std::move(**one));
    return stores;
  }

  auto common = read_common(env, *raw);
  if (!common) return std::unexpected(std::move(common.error()));
  std::set<std::string, std::less<>> opened;
  for (const auto& game : games) {
    if (!opened.insert(game).second) continue;  // a repeated id
    auto store = open_catalog_store(common->origin, game, common->region, common->cache / game, common->key,
                                    common->ca_file, make_fetcher);
    if (!store) return std::unexpected(std::move(store.error()));
    stores.push_back(std::move(*store));
  }
  return stores;
}

std::expected<std::chrono::milliseconds, std::string> catalog_refresh_interval(const Environment& env) {
  constexpr std::string_view kName = "TERVIK_CATALOG_REFRESH_INTERVAL_MS";
  const auto value = read_set_var(env, kName);
  if (!value) return std::chrono::milliseconds(kRefreshInterval);
  const auto ms = parse_unsigned_decimal(trim_white_space(*value), std::numeric_limits<std::uint32_t>::max());
  if (!ms) return std::unexpected(invalid_value_text(kName, *value));
  return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(*ms), kMinRefreshInterval);
}

}  // namespace tervik::catalog
