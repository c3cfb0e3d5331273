#pragma once
// The page's command bridge over plain HTTP on 127.0.0.1, so the same page and commands run in the window and
// in a browser. A request must carry this launch's key (header X-Tervik-Key), name our own host (a page
// reached through another name, as in DNS rebinding, is refused) and, when it says where it comes from,
// come from our own origin.
//
//   POST /invoke/<command>   body: the JSON object of arguments
//     200 application/json   the command's answer
//     400 text/plain         the command's or the argument reader's failure text
//     404 text/plain         "Command <name> not found"
//   GET /, GET /<asset>      the page (any other path answers the page itself), Brotli-encoded when the
//                            request's Accept-Encoding admits "br"
//   413 / 431 text/plain     a body over 1 MiB (declared or sent) / a header over 16 KiB; the connection
//                            then closes
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/client_context.hpp"
#include "common/secure.hpp"

namespace tervik::client {

inline constexpr std::string_view kBridgeKeyHeader = "X-Tervik-Key";
inline constexpr std::size_t kMaxBridgeBody = 1 << 20;
inline constexpr std::size_t kMaxBridgeHeader = 16 * 1024;

/// The policy every page document carries: the page reaches its own assets, the "ipc:" scheme and this
/// bridge's origin on `port`, and nothing else (no other local port, no network host).
[[nodiscard]] std::string content_security_policy(std::uint16_t port);

struct BridgeOptions {
  std::uint16_t port = 0;                  // 0: any free port
  std::vector<std::string> extra_origins;  // e.g. the window's own scheme origin
};

class BridgeServer {
 public:
  /// Binds 127.0.0.1 and starts accepting on `executor`. The key is new for every server.
  static std::expected<std::unique_ptr<BridgeServer>, std::error_code> start(boost::asio::any_io_executor executor,
                                                                             ClientContext& ctx, BridgeOptions options);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string_view key() const noexcept { return key_.expose(); }
  /// The address a browser opens: the page with the key in the fragment (never sent over the wire by it).
  [[nodiscard]] std::string page_url() const;
  /// Stops accepting; connections in progress end on their own.
  void stop();

  struct State;

 private:
  BridgeServer() = default;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  SecretString key_;
};

}  // namespace tervik::client
