#pragma once
// The control plane over libcurl: a new easy handle per exchange, run on the blocking pool, with a total
// time limit, no redirects and the reply capped at kMaxControlReply.
#include "client/control_plane_http.hpp"
#include "common/blocking_executor.hpp"

namespace tervik::client {

class CurlControlPlane final : public ControlPlaneHttp {
 public:
  explicit CurlControlPlane(BlockingExecutor& blocking) : blocking_(blocking) {}
  boost::asio::awaitable<std::expected<HttpReply, std::string>> exchange(const HttpExchange& request) override;

 private:
  BlockingExecutor& blocking_;
};

}  // namespace tervik::client
