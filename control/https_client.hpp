#pragma once
// HTTPS requests to our own servers (control plane, catalog): libcurl easy transfers on a small pool of worker
// threads, awaited from coroutines so the service's executor never blocks. What every request gets: HTTPS only,
// no redirect followed, no proxy taken from the environment (a bearer goes to the server named and nowhere
// else), one time limit for the whole request, our own trusted roots (plus the public roots where the caller
// allows them), no client certificate, and a reply cap enforced while the body is read.
//
// Owns: the pool's threads (joined at destruction, after the transfers handed over), the parsed roots and one
// libcurl share object (connections, TLS sessions, DNS) whose locks are held only inside libcurl.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/secure.hpp"

namespace tervik::control {

struct HttpsSettings {
  /// Trusted roots, PEM: every certificate is added to the TLS store of every connection.
  std::string roots_pem;
  /// Also trust the standard public roots (the system bundle).
  bool public_roots = false;
  /// The public roots' bundle file; empty: libcurl's own default. Tests point it at a bundle of their own.
  std::string public_roots_file_for_test;
  /// From the start of the connection to the last byte of the reply body.
  std::chrono::milliseconds total_time{3000};
  std::size_t worker_threads = 2;
};

struct HttpsRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // absolute; only https is accepted
  /// Sent as "Authorization: Bearer <token>"; never logged, wiped from the request's buffers when done.
  std::optional<SecretString> bearer;
  std::string content_type;   // POST: the Content-Type header
  std::string body;           // POST: the body as given
  std::size_t reply_cap = 0;  // bytes of reply body accepted; one more fails the request
  std::string user_agent;     // the User-Agent header; empty: none is sent
  /// Refuse, before any body byte is read, a reply that declares a Content-Length of 0 or above reply_cap. A
  /// reply without a Content-Length is read all the same.
  bool check_declared_length = false;
};

struct HttpsReply {
  unsigned status = 0;
  std::string body;
};

enum class HttpsErrorKind : std::uint8_t {
  ReplyTooLarge,   // the body passed reply_cap; the rest was not read
  Status,          // status 400 to 599; the body was not read
  Timeout,         // total_time passed
  Transport,       // connection, TLS, refused scheme, malformed reply
  Setup,           // libcurl could not be set up (out of memory)
  DeclaredLength,  // check_declared_length: the declared Content-Length was 0 or above reply_cap
};

struct HttpsError {
  HttpsErrorKind kind = HttpsErrorKind::Transport;
  std::string text;  // names the address (never the bearer); for Status also the status
  unsigned status = 0;
  /// The reply's head had arrived when the request failed: a Transport or Timeout error then broke off the body.
  bool during_body = false;
};

class HttpsClient {
 public:
  /// Errors: "invalid trusted roots" when roots_pem holds no readable certificate (an empty roots_pem is allowed
  /// when public_roots is set: the client then trusts the public roots alone).
  [[nodiscard]] static std::expected<std::shared_ptr<HttpsClient>, std::string> create(HttpsSettings settings);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  /// Runs one request on a worker thread and resumes the caller on its own executor. Errors: see HttpsErrorKind.
  /// A cancelled caller resumes after the transfer ends (at most total_time).
  [[nodiscard]] boost::asio::awaitable<std::expected<HttpsReply, HttpsError>> send(HttpsRequest request);

  /// The same on the calling thread (tools and tests).
  [[nodiscard]] std::expected<HttpsReply, HttpsError> send_blocking(const HttpsRequest& request);

  [[nodiscard]] const HttpsSettings& settings() const noexcept { return settings_; }

 private:
  struct State;
  explicit HttpsClient(HttpsSettings settings, std::unique_ptr<State> state);
  HttpsSettings settings_;
  std::unique_ptr<State> state_;
};

}  // namespace tervik::control
