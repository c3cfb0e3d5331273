#include "catalog/https_fetcher.hpp"

#include "control/https_client.hpp"

namespace tervik::catalog {
namespace {

class HttpsFetcher final : public CatalogFetcher {
 public:
  explicit HttpsFetcher(std::shared_ptr<control::HttpsClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::expected<Bytes, RefreshError>> get(std::string url, std::size_t limit) override {
    control::HttpsRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.reply_cap = limit;
    auto reply = co_await client_->send(std::move(request));
    if (!reply) {
      if (reply.error().kind == control::HttpsErrorKind::ReplyTooLarge) {
        co_return std::unexpected(RefreshError::fixed(RefreshErrorKind::Size));
      }
      co_return std::unexpected(RefreshError{RefreshErrorKind::Http, std::move(reply.error().text)});
    }
    co_return Bytes(reply->body.begin(), reply->body.end());
  }

 private:
  std::shared_ptr<control::HttpsClient> client_;
};

}  // namespace

FetcherFactory https_fetcher_factory(std::string public_roots_file_for_test) {
  return [public_roots_file_for_test = std::move(public_roots_file_for_test)](
             const FetchSettings& s) -> std::expected<std::shared_ptr<CatalogFetcher>, std::string> {
    control::HttpsSettings settings;
    settings.roots_pem = s.roots_pem;
    settings.public_roots = s.public_roots;
    settings.public_roots_file_for_test = public_roots_file_for_test;
    settings.total_time = s.total_time;
    settings.worker_threads = 1;  // one store's requests follow one another
    auto client = control::HttpsClient::create(std::move(settings));
    if (!client) return std::unexpected(std::move(client.error()));
    return std::make_shared<HttpsFetcher>(std::move(*client));
  };
}

}  // namespace tervik::catalog
