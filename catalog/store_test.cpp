#include "catalog/store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "catalog/gzip.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/temp_dir_for_test.hpp"
#include "testing/catalog_objects.hpp"
#include "testing/fake_catalog_fetcher.hpp"
#include "testing/test_ca.hpp"

namespace tervik::catalog {
namespace {

using testing::CatalogSigner;
using testing::FakeFetcherFactory;

void write(const std::filesystem::path& path, ByteSpan bytes) {
  ASSERT_TRUE(write_file_atomically(path, bytes));
}
void write(const std::filesystem::path& path, std::string_view text) {
  write(path, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class CatalogStoreTest : public ::testing::Test {
 protected:
  TempDirForTest dir;
  CatalogSigner signer{1};
  FakeFetcherFactory fetchers;

  std::expected<CatalogStore, StartupError> open(std::string_view origin = "https://catalog.test/root",
                                                 std::string_view game = "cs2", std::string_view region = "BR",
                                                 std::optional<std::filesystem::path> ca = std::nullopt) {
    return open_catalog_store(origin, game, region, dir.path(), signer.key(), ca, fetchers.factory());
  }
  std::filesystem::path cache_file() const { return dir.path() / "cs2" / "BR" / "active.hvz"; }
};

TEST_F(CatalogStoreTest, IdentifiersAndOrigin) {
  const std::string id64(64, 'a');
  struct Row {
    std::string origin;
    std::string game;
    std::string region;
    std::string result;  // the base URL, or the error text
  };
  const Row rows[] = {
      {"https://catalog.test", "cs2", "BR", "https://catalog.test/cs2/BR/"},
      {"https://catalog.test/", "cs2", "BR", "https://catalog.test/cs2/BR/"},
      {"https://catalog.test/catalog", "cs2", "BR", "https://catalog.test/catalog/cs2/BR/"},
      {"https://catalog.test/catalog/", "cs2", "BR", "https://catalog.test/catalog/cs2/BR/"},
      {"https://catalog.test:8443/a/b//", "Game-2", "eu-West-1", "https://catalog.test:8443/a/b//Game-2/eu-West-1/"},
      {"https://127.0.0.1:9/c", id64, id64, "https://127.0.0.1:9/c/" + id64 + "/" + id64 + "/"},
      {"http://catalog.test", "cs2", "BR", "HTTPS catalog root required"},
      {"https://user@catalog.test", "cs2", "BR", "HTTPS catalog root required"},
      {"https://:pw@catalog.test", "cs2", "BR", "HTTPS catalog root required"},
      {"https://catalog.test/?q=1", "cs2", "BR", "HTTPS catalog root required"},
      {"https://catalog.test/#top", "cs2", "BR", "HTTPS catalog root required"},
      {"catalog.test/x", "cs2", "BR", "Bad scheme"},
      {"https://", "cs2", "BR", "No host part in the URL"},
      // identifiers are checked before the origin is looked at
      {"http://x", std::string(65, 'a'), "BR", "invalid catalog identifier"},
      {"http://x", "cs2", "", "invalid catalog identifier"},
      {"http://x", "cs_2", "BR", "invalid catalog identifier"},
      {"http://x", "cs.2", "BR", "invalid catalog identifier"},
      {"http://x", "cs2", "B R", "invalid catalog identifier"},
      {"http://x", "cs2", "BR\xc3\xa9", "invalid catalog identifier"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.origin + " " + r.game + " " + r.region);
    const auto store = open(r.origin, r.game, r.region);
    EXPECT_EQ(store ? store->base_url : store.error().text(), r.result);
  }
}

TEST_F(CatalogStoreTest, TrustFromTheCaFile) {
  testing::TestCa ca;
  const auto ca_file = dir.path() / "ca.pem";
  write(ca_file, "comment line\n" + ca.cert_pem());

  // Without a file: the public roots alone.
  ASSERT_TRUE(open("https://catalog.test"));
  // With a file and a DNS name: both; with an IP address (either family): only the file's.
  ASSERT_TRUE(open("https://catalog.test", "cs2", "BR", ca_file));
  ASSERT_TRUE(open("https://127.0.0.1:8443", "cs2", "BR", ca_file));
  ASSERT_TRUE(open("https://[::1]:8443", "cs2", "BR", ca_file));
  const auto& asked = *fetchers.asked;
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_TRUE(asked[0].roots_pem.empty());
  EXPECT_TRUE(asked[0].public_roots);
  EXPECT_EQ(asked[1].roots_pem, ca.cert_pem());
  EXPECT_TRUE(asked[1].public_roots);
  EXPECT_FALSE(asked[2].public_roots);
  EXPECT_FALSE(asked[3].public_roots);
  for (const auto& s : asked) EXPECT_EQ(s.total_time, std::chrono::seconds(10));

  const auto no_certs = dir.path() / "empty.pem";
  write(no_certs, "no certificates here\n");
  const auto key_only = dir.path() / "key.pem";
  write(key_only, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const auto broken = dir.path() / "broken.pem";
  write(broken, "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  struct Row {
    std::filesystem::path file;
    std::string error;
  };
  const Row rows[] = {
      {dir.path() / "missing.pem", "No such file or directory"},
      {no_certs, "empty catalog CA bundle"},
      {key_only, "empty catalog CA bundle"},
      {broken, "bad base64 decode"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const auto store = open("https://catalog.test", "cs2", "BR", r.file);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), r.error);
  }

  fetchers.refuse = "invalid trusted roots";
  EXPECT_EQ(open().error().text(), "invalid trusted roots");
}

TEST_F(CatalogStoreTest, LoadsTheCacheFile) {
  log::CaptureSink logs;
  // No file: no catalog, no message.
  auto empty = open();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->active);
  EXPECT_EQ(empty->shared_catalog->get(), nullptr);
  EXPECT_EQ(empty->cache_file, cache_file());

  const Bytes object = signer.object(testing::region_object_json(12));
  write(cache_file(), object);
  auto loaded = open();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->active);
  EXPECT_EQ(loaded->active->bytes, object);
  EXPECT_EQ(loaded->active->sha256, sha256_hex(object));
  const auto catalog = loaded->shared_catalog->get();
  ASSERT_NE(catalog, nullptr);
  EXPECT_EQ(catalog->generation, 12u);
  ASSERT_EQ(logs.events().size(), 1u) << logs.text();
  EXPECT_EQ(logs.events()[0].message, "stored catalog loaded");
  EXPECT_EQ(logs.events()[0].field("generation"), "12");
}

TEST_F(CatalogStoreTest, RefusedOrUnreadableCacheFiles) {
  CatalogSigner other{2};
  const std::string json = testing::region_object_json(3);
  Bytes padded = *gzip_compress(ByteSpan(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  padded.resize(object_wire::kMaxObject - object_wire::kSignature, 0);
  const Bytes at_limit = signer.sign(padded);  // read and checked: the padding follows the gzip member
  padded.push_back(0);
  const Bytes over_limit = signer.sign(padded);

  struct Row {
    const char* why;
    Bytes file;
    std::string warning;  // err of "stored catalog rejected"; empty: skipped without a message
  };
  const Row rows[] = {
      {"another key", other.object(testing::region_object_json(3)), "invalid catalog signature"},
      {"another game", signer.object(testing::region_object_json(3, "dota2")),
       "invalid catalog: profile, region, version or source digest"},
      {"another region", signer.object(testing::region_object_json(3, "cs2", "EU")),
       "invalid catalog: profile, region, version or source digest"},
      {"exactly 4 MiB", at_limit, "invalid catalog compression: trailing data after the gzip member"},
      {"one byte over 4 MiB", over_limit, ""},
      {"empty", Bytes{}, "invalid catalog: object size"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    write(cache_file(), r.file);
    log::CaptureSink logs;
    const auto store = open();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->active);
    EXPECT_EQ(store->shared_catalog->get(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(cache_file()));  // left for the next download to replace
    const auto warning = logs.find("stored catalog rejected");
    if (r.warning.empty()) {
      EXPECT_FALSE(warning) << logs.text();
    } else {
      ASSERT_TRUE(warning) << logs.text();
      EXPECT_EQ(warning->level, log::Level::warn);
      EXPECT_EQ(warning->field("err"), r.warning);
    }
  }

  // A folder where the file should be cannot be read: skipped quietly.
  std::filesystem::remove(cache_file());
  std::filesystem::create_directory(cache_file());
  log::CaptureSink logs;
  const auto store = open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->active);
  EXPECT_FALSE(logs.find("stored catalog rejected"));
}

TEST_F(CatalogStoreTest, InstallingReplacesTheWholeCatalog) {
  auto store = open();
  ASSERT_TRUE(store);
  const Bytes first = signer.object(testing::region_object_json(1));
  auto c1 = reverify_catalog_object(*store, first);
  ASSERT_TRUE(c1);
  set_active_catalog(*store, first, std::move(*c1));
  const auto held = store->shared_catalog->get();  // a reader keeps what it took

  const Bytes second = signer.object(testing::region_object_json(2));
  auto c2 = reverify_catalog_object(*store, second);
  ASSERT_TRUE(c2);
  set_active_catalog(*store, second, std::move(*c2));

  EXPECT_EQ(store->active->sha256, sha256_hex(second));
  EXPECT_EQ(store->active->bytes, second);
  EXPECT_EQ(store->shared_catalog->get()->generation, 2u);
  EXPECT_EQ(held->generation, 1u);

  EXPECT_EQ(
      reverify_catalog_object(*store, CatalogSigner{3}.object(testing::region_object_json(3))).error().to_string(),
      "invalid catalog signature");
}

}  // namespace
}  // namespace tervik::catalog
