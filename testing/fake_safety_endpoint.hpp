#pragma once
// A fake kill-switch endpoint on 127.0.0.1: plain TCP, answers each connection's request with the reply set
// last (raw bytes, then closes), or stays silent (reads the request, never answers, keeps the connection).
// Records every request. Runs its own thread; every method is thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"

namespace tervik::testing {

class FakeSafetyEndpoint {
 public:
  FakeSafetyEndpoint();
  ~FakeSafetyEndpoint();
  FakeSafetyEndpoint(const FakeSafetyEndpoint&) = delete;
  FakeSafetyEndpoint& operator=(const FakeSafetyEndpoint&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  /// "http://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;

  /// The bytes sent to every later connection, which is then closed.
  void set_reply(std::string raw);
  /// A 200 reply with headers and this JSON body.
  void set_json(const std::string& body);
  /// The reply body of a status listing these switches: {game_id, enabled, reason}.
  struct Switch {
    std::string game_id;
    bool enabled = true;
    std::string reason;
  };
  void set_switches(const std::vector<Switch>& switches);
  /// Silent: requests are read and never answered; connections stay open until the endpoint goes.
  void set_silent(bool silent);

  [[nodiscard]] std::vector<std::string> requests() const;
  /// Waits until at least `n` requests were read.
  [[nodiscard]] bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void run();

  UniqueFd listener_;
  UniqueFd stop_;  // eventfd
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string reply_;
  bool silent_ = false;
  std::vector<std::string> requests_;
  std::vector<UniqueFd> held_;
  std::thread thread_;
};

}  // namespace tervik::testing
