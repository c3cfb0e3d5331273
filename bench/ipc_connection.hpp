#pragma once
// The route benchmark's own connection to the service: the token from a file, one socket for the whole run,
// one request line out and one reply line in at a time. Unlike the desktop client's calls it keeps its
// connection open between requests; like them it bounds every exchange, and it caps a reply line.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "bench/options.hpp"
#include "common/env.hpp"
#include "common/secure.hpp"
#include "ipc/error.hpp"
#include "ipc/request.hpp"
#include "ipc/response.hpp"

namespace tervik::bench {

/// Longest reply line read, its line feed included; a longer one fails the exchange.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
/// How long one exchange (write and reply) may take before it counts as failed.
inline constexpr std::chrono::milliseconds kExchangeLimit{10'000};

/// The service's socket: the last of --socket PATH and --pipe NAME on the command line (a pipe name maps to its
/// socket the way the service maps it), else the service's default socket. `name` is what messages call it.
struct IpcEndpoint {
  std::string name;
  std::string socket_path;  // empty when the pipe name stands for no socket
};
[[nodiscard]] IpcEndpoint ipc_endpoint(const BenchOptions& options);

/// The token: the --token-file value, else tervik.token in the service data folder, trimmed of white space.
/// Error: "IPC token <path>: <reason>".
[[nodiscard]] std::expected<SecretString, std::string> read_ipc_token(const BenchOptions& options,
                                                                      const Environment& env);

class BenchIpcConnection {
 public:
  /// Connects and checks that the peer runs as root or as this user before the token is ever sent.
  /// Error: "IPC <name>: I/O error: <reason>".
  [[nodiscard]] static std::expected<BenchIpcConnection, std::string> connect(boost::asio::any_io_executor ex,
                                                                              const IpcEndpoint& endpoint,
                                                                              SecretString token);

  /// One request and its reply, whatever the reply's kind. Errors: I/O ("unexpected end of file" when the
  /// service closed without a reply line; a reply over kMaxReplyBytes; no reply within `limit`), JSON (the reply
  /// line is not one reply). After a time limit or an over-long reply the connection is closed, so a late or
  /// partial reply can never be taken for the next request's; every later exchange then fails.
  [[nodiscard]] boost::asio::awaitable<std::expected<ipc::IpcResponse, ipc::ServiceError>> exchange(
      const ipc::IpcRequest& request, std::chrono::milliseconds limit = kExchangeLimit);

 private:
  BenchIpcConnection(boost::asio::local::stream_protocol::socket socket, SecretString token)
      : socket_(std::move(socket)), token_(std::move(token)) {}
  [[nodiscard]] boost::asio::awaitable<std::expected<ipc::IpcResponse, ipc::ServiceError>> exchange_unbounded(
      const ipc::IpcRequest& request);

  boost::asio::local::stream_protocol::socket socket_;
  SecretString token_;
  std::string pending_;  // bytes read past the last reply line
  bool closed_ = false;
};

}  // namespace tervik::bench
