// The embedded page: its three assets by their fixed names, the fallback to the document, the Brotli
// negotiation and the stored bytes' round trip.
#include "client/page_assets.hpp"

#include <gtest/gtest.h>

namespace tervik::client {
namespace {

TEST(PageAssets, EveryNameFindsItsAssetAndOthersTheDocument) {
  struct Row {
    const char* target;
    const char* path;
    const char* type_prefix;
  };
  const Row rows[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/assets/index-PmgYqy6h.js", "/assets/index-PmgYqy6h.js", "text/javascript"},
      {"/assets/index-lN-s1V5O.css?v=1#x", "/assets/index-lN-s1V5O.css", "text/css"},
      {"/", "/index.html", "text/html"},
      {"/no/such/asset", "/index.html", "text/html"},
      {"/assets/app.js", "/index.html", "text/html"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    const PageAsset& a = find_page_asset(r.target);
    EXPECT_EQ(a.path, r.path);
    EXPECT_TRUE(a.content_type.starts_with(r.type_prefix)) << a.content_type;
  }
  EXPECT_EQ(bundled_page_assets().size(), 3u);
}

TEST(PageAssets, StoredBytesDecompressToThePage) {
  const std::string index = decompress_page_asset(find_page_asset("/index.html"));
  EXPECT_NE(index.find("<title>Halvora</title>"), std::string::npos) << index;
  EXPECT_NE(index.find("./assets/index-PmgYqy6h.js"), std::string::npos);
  EXPECT_NE(index.find("./assets/index-lN-s1V5O.css"), std::string::npos);
  for (const PageAsset& a : bundled_page_assets()) {
    SCOPED_TRACE(std::string(a.path));
    EXPECT_LT(a.brotli.size(), a.size) << "stored compressed";
    EXPECT_EQ(decompress_page_asset(a).size(), a.size);
  }
  const std::string script = decompress_page_asset(find_page_asset("/assets/index-PmgYqy6h.js"));
  EXPECT_NE(script.find("\"3.0.1\""), std::string::npos) << "the build's version is in the page";

  PageAsset damaged = find_page_asset("/index.html");
  const std::string cut(damaged.brotli.substr(0, damaged.brotli.size() / 2));
  damaged.brotli = cut;
  EXPECT_EQ(decompress_page_asset(damaged), "");
}

TEST(PageAssets, BrotliOnlyWhenTheClientTakesIt) {
  struct Row {
    const char* header;
    bool takes;
  };
  const Row rows[] = {
      {"gzip, deflate, br", true},
      {"br", true},
      {"BR;q=0.5", true},
      {" gzip ,br ; q=1", true},
      {"", false},
      {"gzip", false},
      {"br;q=0", false},
      {"br; q=0.000", false},
      {"brotli", false},
      {"gzip;q=0, br", true},
      {"identity, xbr", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.header);
    EXPECT_EQ(accepts_brotli(r.header), r.takes);
  }
}

}  // namespace
}  // namespace tervik::client
