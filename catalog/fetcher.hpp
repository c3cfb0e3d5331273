#pragma once
// The seam between a catalog store and the HTTPS client that downloads its files, so the store and its refresh
// run against an in-memory server in tests and against the real client in the service.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "catalog/error.hpp"
#include "common/bytes.hpp"

namespace tervik::catalog {

/// How a store's client is to be built.
struct FetchSettings {
  /// Roots added as trusted, PEM (the certificates of TERVIK_CATALOG_CA_FILE); empty: none added.
  std::string roots_pem;
  /// Also trust the client's built-in public roots.
  bool public_roots = true;
  /// Limit of one whole request.
  std::chrono::milliseconds total_time{10'000};
};

class CatalogFetcher {
 public:
  virtual ~CatalogFetcher() = default;
  /// One GET of an absolute https URL, following no redirect; the body is read up to `limit` bytes.
  /// Errors (the refresh reports them, or falls back to the full object on the delta path):
  ///   Size "catalog size" — the reply states a longer body, or its body runs past limit;
  ///   Http — the client's text: transport or TLS fault, status 400 to 599 (the text names status and URL),
  ///          the time limit.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Bytes, RefreshError>> get(std::string url,
                                                                                       std::size_t limit) = 0;
};

/// Builds a store's client; an error is the client's own text.
using FetcherFactory =
    std::function<std::expected<std::shared_ptr<CatalogFetcher>, std::string>(const FetchSettings& settings)>;

}  // namespace tervik::catalog
