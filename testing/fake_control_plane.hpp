#pragma once
// A fake control plane: an HTTPS server on 127.0.0.1 (port 0) presenting a certificate the test issued, with
// replies scripted per path and a log of every request it read (method, target, headers, body). It runs its own
// I/O thread; every method is thread-safe. Unscripted paths are answered 404.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_ca.hpp"

namespace tervik::testing {

struct ControlReply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, e.g. Location
  /// Send the status line and headers (Content-Length of the whole body), then this many body bytes, then
  /// nothing more until the server stops.
  std::optional<std::size_t> stall_after;
};

struct SeenRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeControlPlane {
 public:
  /// `cert` is the server's chain and key (a TestCa's issue_loopback_server(), or a certificate of another CA).
  explicit FakeControlPlane(const IssuedCert& cert);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  /// "https://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;

  /// Replies for requests to `path` (the target without its query), in order; the last one repeats.
  void script(const std::string& path, std::vector<ControlReply> replies);
  void script(const std::string& path, ControlReply reply) {
    script(path, std::vector<ControlReply>{std::move(reply)});
  }
  /// A 200 reply with this JSON body.
  void script_json(const std::string& path, std::string body);

  [[nodiscard]] std::vector<SeenRequest> requests() const;
  /// Requests whose target without query is `path`.
  [[nodiscard]] std::vector<SeenRequest> requests_to(const std::string& path) const;
  /// TCP connections accepted so far (a client that never reached this server leaves it at 0).
  [[nodiscard]] std::size_t connections() const;
  /// Waits (bounded by `max_wait`, a hang guard only) until at least `n` requests were read.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds max_wait = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervik::testing
