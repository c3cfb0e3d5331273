#include "catalog/https_fetcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "catalog/refresh.hpp"
#include "catalog/store.hpp"
#include "common/atomic_file.hpp"
#include "common/temp_dir_for_test.hpp"
#include "testing/catalog_objects.hpp"
#include "testing/fake_control_plane.hpp"
#include "testing/test_ca.hpp"

namespace tervik::catalog {
namespace {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

std::string text_of(const std::expected<Bytes, RefreshError>& r) {
  return r ? std::string(r->begin(), r->end()) : "error: " + r.error().text;
}

// The catalog's server is any HTTPS server; the control plane's fake serves files by path just as well.
class HttpsFetcherTest : public ::testing::Test {
 protected:
  TempDirForTest dir;
  testing::TestCa server_ca{"Server CA"};
  testing::TestCa other_ca{"Other CA"};
  testing::FakeControlPlane server{
      server_ca.issue({.common_name = "catalog", .ip_sans = {"127.0.0.1"}, .dns_sans = {"localhost"}, .server = true})};
  testing::CatalogSigner signer{1};

  std::filesystem::path pem_file(const std::string& name, const std::string& pem) {
    const auto path = dir.path() / name;
    EXPECT_TRUE(write_file_atomically(path, ByteSpan(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size())));
    return path;
  }
  // A store for the origin, its "public roots" standing in as the given CA.
  std::expected<CatalogStore, StartupError> open(const std::string& origin,
                                                 const std::optional<std::filesystem::path>& ca_file,
                                                 const testing::TestCa& public_roots) {
    const auto public_file = pem_file("public-" + std::to_string(++files_), public_roots.cert_pem());
    return open_catalog_store(origin, "cs2", "BR", dir.path() / "cache", signer.key(), ca_file,
                              https_fetcher_factory(public_file.string()));
  }
  std::string origin(std::string_view host) const { return fmt::format("https://{}:{}/c", host, server.port()); }

  int files_ = 0;
};

TEST_F(HttpsFetcherTest, TrustRulesOfTheStore) {
  server.script("/c/cs2/BR/latest.json", testing::ControlReply{200, "pointer", {}, {}});
  const auto server_ca_file = pem_file("server-ca.pem", server_ca.cert_pem());
  const auto other_ca_file = pem_file("other-ca.pem", other_ca.cert_pem());
  struct Row {
    const char* why;
    std::string host;
    std::optional<std::filesystem::path> ca_file;
    const testing::TestCa* public_roots;
    bool reaches;
  };
  const Row rows[] = {
      {"CA file, IP host", "127.0.0.1", server_ca_file, &other_ca, true},
      {"CA file, IP host: the public roots are not trusted", "127.0.0.1", other_ca_file, &server_ca, false},
      {"CA file, DNS host: the public roots are trusted too", "localhost", other_ca_file, &server_ca, true},
      {"CA file, DNS host: and the file's", "localhost", server_ca_file, &other_ca, true},
      {"no CA file: the public roots alone", "127.0.0.1", std::nullopt, &server_ca, true},
      {"no CA file, unknown server", "127.0.0.1", std::nullopt, &other_ca, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    auto store = open(origin(r.host), r.ca_file, *r.public_roots);
    ASSERT_TRUE(store) << store.error().text();
    const auto got = run(fetch_catalog_file(*store, "latest.json", kMaxPointerBytes));
    if (r.reaches) {
      EXPECT_EQ(text_of(got), "pointer");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, RefreshErrorKind::Http);
      EXPECT_TRUE(
          got.error().text.starts_with("error sending request for url (" + origin(r.host) + "/cs2/BR/latest.json)"))
          << got.error().text;
    }
  }
}

TEST_F(HttpsFetcherTest, StatusLimitAndRedirects) {
  const auto ca_file = pem_file("ca.pem", server_ca.cert_pem());
  auto store = open(origin("127.0.0.1"), ca_file, other_ca);
  ASSERT_TRUE(store) << store.error().text();
  const std::string base = origin("127.0.0.1") + "/cs2/BR/";

  server.script("/c/cs2/BR/exact", testing::ControlReply{200, std::string(100, 'x'), {}, {}});
  server.script("/c/cs2/BR/moved", testing::ControlReply{302, "", {{"Location", "/c/cs2/BR/exact"}}, {}});
  server.script("/c/cs2/BR/gone", testing::ControlReply{503, "busy", {}, {}});

  EXPECT_EQ(text_of(run(fetch_catalog_file(*store, "exact", 100))), std::string(100, 'x'));
  EXPECT_EQ(text_of(run(fetch_catalog_file(*store, "exact", 99))), "error: catalog size");
  EXPECT_EQ(text_of(run(fetch_catalog_file(*store, "missing", 100))),
            "error: HTTP status 404 for url (" + base + "missing)");
  EXPECT_EQ(text_of(run(fetch_catalog_file(*store, "gone", 100))), "error: HTTP status 503 for url (" + base + "gone)");
  // A redirect is not followed: its own (empty) body is the file, and the target is never asked for.
  const auto before = server.requests_to("/c/cs2/BR/exact").size();
  EXPECT_EQ(text_of(run(fetch_catalog_file(*store, "moved", 100))), "");
  EXPECT_EQ(server.requests_to("/c/cs2/BR/exact").size(), before);

  // Only the GET goes out, with no header of ours.
  const auto seen = server.requests_to("/c/cs2/BR/exact");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_FALSE(seen.back().headers.contains("authorization"));
}

}  // namespace
}  // namespace tervik::catalog
