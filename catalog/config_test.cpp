#include "catalog/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir_for_test.hpp"
#include "testing/catalog_objects.hpp"
#include "testing/fake_catalog_fetcher.hpp"

namespace tervik::catalog {
namespace {

using testing::FakeFetcherFactory;

class CatalogConfigTest : public ::testing::Test {
 protected:
  TempDirForTest dir;
  FakeFetcherFactory fetchers;
  MapEnvironment env{{"TERVIK_CATALOG_ORIGIN", "https://catalog.test/c"},
                     {"TERVIK_CATALOG_REGION", "BR"},
                     {"TERVIK_CATALOG_CACHE", dir.path().string()}};

  void set(std::string_view name, std::string_view value) { ASSERT_TRUE(env.set(name, value)); }
  std::expected<std::vector<CatalogStore>, StartupError> load() { return load_catalog_config(env, fetchers.factory()); }
  static std::vector<std::string> games_of(const std::vector<CatalogStore>& stores) {
    std::vector<std::string> out;
    for (const auto& s : stores) out.push_back(s.game_id);
    return out;
  }
};

TEST_F(CatalogConfigTest, NoOriginNoStores) {
  for (const bool invalid_origin : {false, true}) {
    SCOPED_TRACE(invalid_origin);
    MapEnvironment bad{
        {"TERVIK_CATALOG_GAMES", "a_b"}, {"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", "zz"}, {"TERVIK_CATALOG_CACHE", ""}};
    if (invalid_origin) {
      ASSERT_TRUE(bad.set("TERVIK_CATALOG_ORIGIN", "https://x\xff"));
    }
    const auto stores = load_catalog_config(bad, fetchers.factory());
    ASSERT_TRUE(stores) << stores.error().text();
    EXPECT_TRUE(stores->empty());
    const auto single = load_catalog_env(bad, fetchers.factory());
    ASSERT_TRUE(single);
    EXPECT_FALSE(*single);
  }
  EXPECT_TRUE(fetchers.asked->empty());
}

TEST_F(CatalogConfigTest, GameListAndSingleGameForms) {
  struct Row {
    std::optional<std::string> games;
    std::optional<std::string> game;
    std::vector<std::string> ids;
    std::vector<std::filesystem::path> caches;  // relative to the cache folder
  };
  const Row rows[] = {
      {" cs2 ,,dota2,\tcs2 , ,deadlock",
       std::nullopt,
       {"cs2", "dota2", "deadlock"},
       {"cs2/cs2/BR/active.hvz", "dota2/dota2/BR/active.hvz", "deadlock/deadlock/BR/active.hvz"}},
      {" , ,,", "dota2", {"dota2"}, {"dota2/BR/active.hvz"}},
      {"", std::nullopt, {"cs2"}, {"cs2/BR/active.hvz"}},
      {std::nullopt, std::nullopt, {"cs2"}, {"cs2/BR/active.hvz"}},
      {"\xff", "\xff", {"cs2"}, {"cs2/BR/active.hvz"}},  // neither is Unicode: the single form with its default
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.games.value_or("(unset)"));
    env.erase("TERVIK_CATALOG_GAMES");
    env.erase("TERVIK_CATALOG_GAME");
    if (r.games) set("TERVIK_CATALOG_GAMES", *r.games);
    if (r.game) set("TERVIK_CATALOG_GAME", *r.game);
    const auto stores = load();
    ASSERT_TRUE(stores) << stores.error().text();
    EXPECT_EQ(games_of(*stores), r.ids);
    for (std::size_t i = 0; i < stores->size() && i < r.caches.size(); ++i) {
      EXPECT_EQ((*stores)[i].cache_file, dir.path() / r.caches[i]);
      EXPECT_EQ((*stores)[i].base_url, "https://catalog.test/c/" + r.ids[i] + "/BR/");
      EXPECT_EQ((*stores)[i].region, "BR");
      EXPECT_EQ((*stores)[i].verifying_key, compiled_release_public_key());
    }
  }
}

TEST_F(CatalogConfigTest, Errors) {
  struct Row {
    const char* why;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // nullopt: unset
    std::vector<std::string> chain;
  };
  const std::string key_63(63, 'a');
  const Row rows[] = {
      {"region unset",
       {{"TERVIK_CATALOG_REGION", std::nullopt}},
       {"TERVIK_CATALOG_REGION", "environment variable not found"}},
      {"region not Unicode",
       {{"TERVIK_CATALOG_REGION", "B\xffR"}},
       {"TERVIK_CATALOG_REGION", "environment variable was not valid unicode: \"B\\xFFR\""}},
      {"region before cache",
       {{"TERVIK_CATALOG_REGION", std::nullopt}, {"TERVIK_CATALOG_CACHE", std::nullopt}},
       {"TERVIK_CATALOG_REGION", "environment variable not found"}},
      {"cache unset", {{"TERVIK_CATALOG_CACHE", std::nullopt}}, {"TERVIK_CATALOG_CACHE"}},
      {"cache empty", {{"TERVIK_CATALOG_CACHE", ""}}, {"TERVIK_CATALOG_CACHE is empty"}},
      {"cache before key",
       {{"TERVIK_CATALOG_CACHE", ""}, {"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", "x"}},
       {"TERVIK_CATALOG_CACHE is empty"}},
      {"key odd", {{"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", key_63}}, {"Invalid public key format: Odd number of digits"}},
      {"key untrimmed",
       {{"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", " " + std::string(63, 'a')}},
       {"Invalid public key format: Invalid character ' ' at position 0"}},
      {"key not Unicode",
       {{"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", "\xfe"}},
       {"environment variable was not valid unicode: \"\\xFE\""}},
      {"one bad game disables all", {{"TERVIK_CATALOG_GAMES", "cs2,dota_2"}}, {"invalid catalog identifier"}},
      {"bad single game", {{"TERVIK_CATALOG_GAME", "cs 2"}}, {"invalid catalog identifier"}},
      {"empty region", {{"TERVIK_CATALOG_REGION", ""}}, {"invalid catalog identifier"}},
      {"http origin", {{"TERVIK_CATALOG_ORIGIN", "http://catalog.test"}}, {"HTTPS catalog root required"}},
      {"CA file missing", {{"TERVIK_CATALOG_CA_FILE", "/nonexistent/ca.pem"}}, {"No such file or directory"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    MapEnvironment saved = env;
    for (const auto& [name, value] : r.changes) {
      if (value) {
        set(name, *value);
      } else {
        env.erase(name);
      }
    }
    const auto stores = load();
    ASSERT_FALSE(stores);
    EXPECT_EQ(stores.error().chain(), r.chain);
    env = saved;
  }
}

TEST_F(CatalogConfigTest, SigningKeyAndCacheReachTheStore) {
  const testing::CatalogSigner signer{4};
  set("TERVIK_CATALOG_SIGNING_PUBLIC_KEY", signer.key_hex());
  set("TERVIK_CATALOG_GAMES", "cs2");
  const auto cache = dir.path() / "cs2" / "cs2" / "BR" / "active.hvz";
  std::filesystem::create_directories(cache.parent_path());
  const Bytes object = signer.object(testing::region_object_json(9));
  {
    std::ofstream f(cache, std::ios::binary);
    f.write(reinterpret_cast<const char*>(object.data()), static_cast<std::streamsize>(object.size()));
  }
  const auto stores = load();
  ASSERT_TRUE(stores) << stores.error().text();
  ASSERT_EQ(stores->size(), 1u);
  EXPECT_EQ((*stores)[0].verifying_key, signer.key());
  ASSERT_NE((*stores)[0].shared_catalog->get(), nullptr);
  EXPECT_EQ((*stores)[0].shared_catalog->get()->generation, 9u);
}

TEST(CatalogRefreshInterval, TheSettingWithItsDefaultAndLowerBound) {
  using std::chrono::milliseconds;
  struct Row {
    std::optional<std::string_view> value;
    std::expected<milliseconds, std::string> interval;
  };
  const Row rows[] = {
      {std::nullopt, milliseconds(240'000)},
      {" ", milliseconds(240'000)},
      {"5000", milliseconds(5'000)},
      {" 90000 ", milliseconds(90'000)},
      {"999", milliseconds(1'000)},
      {"0", milliseconds(1'000)},
      {"1s", std::unexpected(std::string(R"(TERVIK_CATALOG_REFRESH_INTERVAL_MS: invalid value "1s")"))},
      {"-5", std::unexpected(std::string(R"(TERVIK_CATALOG_REFRESH_INTERVAL_MS: invalid value "-5")"))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value.value_or("<unset>"));
    MapEnvironment env;
    if (r.value) {
      ASSERT_TRUE(env.set("TERVIK_CATALOG_REFRESH_INTERVAL_MS", *r.value));
    }
    EXPECT_EQ(catalog_refresh_interval(env), r.interval);
  }
}

}  // namespace
}  // namespace tervik::catalog
