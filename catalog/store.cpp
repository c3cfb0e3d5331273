#include "catalog/store.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <system_error>

#include "catalog/log_target.hpp"
#include "common/atomic_file.hpp"
#include "common/sha256.hpp"
#include "control/pem_and_url.hpp"
#include "routing/ipv4.hpp"

namespace tervik::catalog {
namespace {

using control::CurlUrl;
using control::url_part;

bool is_ip_literal(std::string_view host) {
  return (!host.empty() && host.front() == '[') || routing::parse_ipv4_address(host).has_value();
}

// The certificates of a PEM bundle, written out again as PEM; other kinds of blocks are skipped.
std::expected<std::pair<std::string, std::size_t>, std::string> pem_certificates(const Bytes& bundle) {
  auto certs = control::pem_certificates(bundle);
  if (!certs) return std::unexpected(std::move(certs.error()));
  return std::pair{control::pem_text(*certs), certs->size()};
}

// The origin's path without one trailing '/', then game id, region and an empty segment.
std::expected<std::string, StartupError> base_url_of(CURLU* origin, std::string_view game_id, std::string_view region) {
  std::string path = url_part(origin, CURLUPART_PATH).value_or("/");
  if (path.empty() || path.front() != '/') return std::unexpected(StartupError("catalog base URL"));
  if (path.ends_with('/')) path.pop_back();
  path.append("/").append(game_id).append("/").append(region).append("/");
  if (curl_url_set(origin, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(StartupError("catalog base URL"));
  }
  auto url = url_part(origin, CURLUPART_URL);
  if (!url) return std::unexpected(StartupError("catalog base URL"));
  return std::move(*url);
}

void load_cache(CatalogStore& store) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(store.cache_file, ec);
  if (ec || size > object_wire::kMaxObject) return;
  auto bytes = read_file_bytes(store.cache_file);
  if (!bytes) return;
  auto catalog = reverify_catalog_object(store, *bytes);
  if (!catalog) {
    log::warn(kLogTarget, "stored catalog rejected",
              {log::field("game_id", store.game_id), log::field("err", catalog.error().to_string())});
    return;
  }
  const auto generation = catalog->generation;
  set_active_catalog(store, std::move(*bytes), std::move(*catalog));
  log::info(kLogTarget, "stored catalog loaded",
            {log::field("game_id", store.game_id), log::field("generation", generation)});
}

}  // namespace

bool is_catalog_identifier(std::string_view text) noexcept {
  return !text.empty() && text.size() <= kMaxIdentifier && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::expected<CatalogStore, StartupError> open_catalog_store(std::string_view origin, std::string_view game_id,
                                                             std::string_view region,
                                                             const std::filesystem::path& cache_directory,
                                                             const VerifyingKey& key,
                                                             const std::optional<std::filesystem::path>& ca_file,
                                                             const FetcherFactory& make_fetcher) {
  if (!is_catalog_identifier(game_id) || !is_catalog_identifier(region)) {
    return std::unexpected(StartupError("invalid catalog identifier"));
  }

  CurlUrl url(curl_url());
  if (!url) return std::unexpected(StartupError("out of memory"));
  const std::string origin_text(origin);
  // Any scheme parses, so that a wrong one is reported by the origin rule rather than by the parser.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, origin_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(StartupError(curl_url_strerror(rc)));
  }
  const auto user = url_part(url.get(), CURLUPART_USER);
  const bool https_root = url_part(url.get(), CURLUPART_SCHEME) == "https" && (!user || user->empty()) &&
                          !url_part(url.get(), CURLUPART_PASSWORD) && !url_part(url.get(), CURLUPART_QUERY) &&
                          !url_part(url.get(), CURLUPART_FRAGMENT);
  if (!https_root) return std::unexpected(StartupError("HTTPS catalog root required"));
  const std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
  auto base_url = base_url_of(url.get(), game_id, region);
  if (!base_url) return std::unexpected(std::move(base_url.error()));

  FetchSettings fetch;
  if (ca_file) {
    const auto bundle = read_file_bytes(*ca_file);
    if (!bundle) return std::unexpected(StartupError(file_error_text(bundle.error())));
    auto certs = pem_certificates(*bundle);
    if (!certs) return std::unexpected(StartupError(certs.error()));
    if (certs->second == 0) return std::unexpected(StartupError("empty catalog CA bundle"));
    fetch.roots_pem = std::move(certs->first);
    // A pinned address is our own server: only the file's roots may vouch for it.
    fetch.public_roots = !is_ip_literal(host);
  }
  auto client = make_fetcher(fetch);
  if (!client) return std::unexpected(StartupError(client.error()));

  CatalogStore store{
      .base_url = std::move(*base_url),
      .game_id = std::string(game_id),
      .region = std::string(region),
      .cache_file = cache_directory / std::string(game_id) / std::string(region) / kCacheFileName,
      .active = std::nullopt,
      .http_client = std::move(*client),
      .shared_catalog = std::make_shared<SharedCatalog>(),
      .verifying_key = key,
  };
  load_cache(store);
  return store;
}

std::expected<RegionCatalog, CatalogError> reverify_catalog_object(const CatalogStore& store, ByteSpan object) {
  return read_catalog_object(object, store.verifying_key, store.game_id, store.region);
}

void set_active_catalog(CatalogStore& store, Bytes object, RegionCatalog catalog) {
  std::string digest = sha256_hex(object);
  store.active = ActiveObject{std::move(digest), std::move(object)};
  store.shared_catalog->replace(std::make_shared<const RegionCatalog>(std::move(catalog)));
}

}  // namespace tervik::catalog
