#pragma once
// An in-memory catalog server behind the store's fetcher seam: files by URL, replies scripted per URL, every
// request recorded. Unknown URLs answer like a server's 404.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/fetcher.hpp"

namespace tervik::testing {

class FakeCatalogFetcher final : public catalog::CatalogFetcher {
 public:
  /// Serves `body` at url (replacing what was there).
  void put(const std::string& url, Bytes body);
  void put(const std::string& url, std::string_view body);
  /// Answers url with an error.
  void fail(const std::string& url, catalog::RefreshError error);
  void remove(const std::string& url);
  /// URLs asked for, in order.
  [[nodiscard]] std::vector<std::string> requests() const;
  void clear_requests();
  /// Called with each URL before it is answered (outside the fetcher's lock), e.g. to move a hand-set clock.
  void on_request(std::function<void(const std::string&)> hook);

  [[nodiscard]] boost::asio::awaitable<std::expected<Bytes, catalog::RefreshError>> get(std::string url,
                                                                                        std::size_t limit) override;
  /// The same without a coroutine.
  [[nodiscard]] std::expected<Bytes, catalog::RefreshError> get_now(const std::string& url, std::size_t limit);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::expected<Bytes, catalog::RefreshError>> files_;
  std::vector<std::string> requests_;
  std::function<void(const std::string&)> hook_;
};

/// A factory handing out one fetcher and remembering the settings it was asked for.
struct FakeFetcherFactory {
  std::shared_ptr<FakeCatalogFetcher> fetcher = std::make_shared<FakeCatalogFetcher>();
  std::shared_ptr<std::vector<catalog::FetchSettings>> asked = std::make_shared<std::vector<catalog::FetchSettings>>();
  std::optional<std::string> refuse;  // the client's error to give instead

  [[nodiscard]] catalog::FetcherFactory factory() const;
};

}  // namespace tervik::testing
