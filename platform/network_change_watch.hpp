#pragma once
// Tells when the machine's interfaces, addresses or routes change, so that what is read from them can be kept
// until they do: rtnetlink's link, IPv4 address and IPv4 route notifications, read by a thread of its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace tervik::platform {

/// A counter that grows with every change; none when changes cannot be watched (read afresh every time then).
class ChangeCounter {
 public:
  virtual ~ChangeCounter() = default;
  [[nodiscard]] virtual std::optional<std::uint64_t> generation() const = 0;
};

/// The rtnetlink watch of the caller's network namespace. Its thread ("hvz-netwatch") is joined when it goes.
class NetworkChangeWatch final : public ChangeCounter {
 public:
  /// Starts watching; one that cannot open its socket or thread answers none forever.
  NetworkChangeWatch();
  ~NetworkChangeWatch() override;
  NetworkChangeWatch(const NetworkChangeWatch&) = delete;
  NetworkChangeWatch& operator=(const NetworkChangeWatch&) = delete;

  [[nodiscard]] std::optional<std::uint64_t> generation() const override;

 private:
  void run();
  int socket_ = -1;
  int stop_ = -1;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> watching_{false};
  std::thread thread_;
};

}  // namespace tervik::platform
