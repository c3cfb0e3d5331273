#pragma once
// Watches UDP binds on a SOCKET-layer handle and reports each binding process to a consumer, at most once per
// process within the throttle interval.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common/clock.hpp"
#include "intercept/divert_handle.hpp"

namespace tervik::intercept {

/// The creator's process classification: true when the process is new to it (then its event is signalled).
class BindConsumer {
 public:
  virtual ~BindConsumer() = default;
  [[nodiscard]] virtual bool classify_process(std::uint32_t pid) = 0;
  virtual void signal() = 0;
};

/// The once-per-throttle rule with bulk pruning; no I/O.
class BindReportThrottle {
 public:
  BindReportThrottle(std::size_t capacity, std::size_t limit, std::chrono::nanoseconds throttle);
  /// True when `pid` is to be reported now (and records the report).
  [[nodiscard]] bool should_report(std::uint32_t pid, MonoTime now);
  [[nodiscard]] std::size_t size() const noexcept { return last_report_.size(); }
  [[nodiscard]] bool contains(std::uint32_t pid) const { return last_report_.contains(pid); }

 private:
  std::unordered_map<std::uint32_t, MonoTime> last_report_;
  std::size_t limit_;
  std::chrono::nanoseconds throttle_;
};

struct UdpBindWatchConfig {
  std::size_t capacity = 7168;
  std::size_t limit = 4096;
  std::chrono::nanoseconds throttle = std::chrono::seconds(30);
  const Clock* clock = &SystemClock::instance();
};

/// The running watch; dropping it stops the thread (stop flag, shutdown of both directions, join).
class UdpBindWatch {
 public:
  UdpBindWatch(DivertShutdownHandle shutdown, std::shared_ptr<std::atomic<bool>> stop_flag, std::thread thread)
      : shutdown_(std::move(shutdown)), stop_flag_(std::move(stop_flag)), thread_(std::move(thread)) {}
  UdpBindWatch(UdpBindWatch&&) noexcept = default;
  UdpBindWatch& operator=(UdpBindWatch&&) noexcept = delete;
  ~UdpBindWatch() { stop(); }
  void stop();

 private:
  DivertShutdownHandle shutdown_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::thread thread_;
};

/// Body of the watch thread: returns when the handle is shut down or its receive fails; closes the handle.
void udp_bind_watch_loop(DivertHandle handle, std::shared_ptr<std::atomic<bool>> stop_flag,
                         std::shared_ptr<BindConsumer> consumer, BindReportThrottle throttle, const Clock& clock);

/// Starts the watch on its own thread named `thread_name`.
[[nodiscard]] UdpBindWatch start_udp_bind_watch(DivertHandle handle, std::shared_ptr<BindConsumer> consumer,
                                                const UdpBindWatchConfig& config,
                                                std::string thread_name = "hvz-game-bind-watch");

}  // namespace tervik::intercept
