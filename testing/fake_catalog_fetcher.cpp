#include "testing/fake_catalog_fetcher.hpp"

#include <fmt/format.h>

namespace tervik::testing {

using catalog::RefreshError;
using catalog::RefreshErrorKind;

void FakeCatalogFetcher::put(const std::string& url, Bytes body) {
  std::lock_guard lock(mutex_);
  files_.insert_or_assign(url, std::move(body));
}

void FakeCatalogFetcher::put(const std::string& url, std::string_view body) {
  put(url, Bytes(body.begin(), body.end()));
}

void FakeCatalogFetcher::fail(const std::string& url, RefreshError error) {
  std::lock_guard lock(mutex_);
  files_.insert_or_assign(url, std::unexpected(std::move(error)));
}

void FakeCatalogFetcher::remove(const std::string& url) {
  std::lock_guard lock(mutex_);
  files_.erase(url);
}

std::vector<std::string> FakeCatalogFetcher::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeCatalogFetcher::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeCatalogFetcher::on_request(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::expected<Bytes, RefreshError> FakeCatalogFetcher::get_now(const std::string& url, std::size_t limit) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(url);
  std::lock_guard lock(mutex_);
  requests_.push_back(url);
  const auto it = files_.find(url);
  if (it == files_.end()) {
    return std::unexpected(RefreshError{RefreshErrorKind::Http, fmt::format("HTTP status 404 for url ({})", url)});
  }
  if (it->second && it->second->size() > limit) return std::unexpected(RefreshError::fixed(RefreshErrorKind::Size));
  return it->second;
}

boost::asio::awaitable<std::expected<Bytes, RefreshError>> FakeCatalogFetcher::get(std::string url, std::size_t limit) {
  co_return get_now(url, limit);
}

catalog::FetcherFactory FakeFetcherFactory::factory() const {
  return [fetcher = fetcher, asked = asked, refuse = refuse](
             const catalog::FetchSettings& s) -> std::expected<std::shared_ptr<catalog::CatalogFetcher>, std::string> {
    asked->push_back(s);
    if (refuse) return std::unexpected(*refuse);
    return fetcher;
  };
}

}  // namespace tervik::testing
