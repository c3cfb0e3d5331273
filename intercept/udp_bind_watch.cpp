#include "intercept/udp_bind_watch.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "intercept/log_target.hpp"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace tervik::intercept {

BindReportThrottle::BindReportThrottle(std::size_t capacity, std::size_t limit, std::chrono::nanoseconds throttle)
    : limit_(limit), throttle_(throttle) {
  last_report_.reserve(capacity);
}

bool BindReportThrottle::should_report(std::uint32_t pid, MonoTime now) {
  if (pid <= 4) return false;  // the idle and system processes
  if (const auto it = last_report_.find(pid); it != last_report_.end() && now - it->second < throttle_) return false;
  if (last_report_.size() >= limit_) {
    std::erase_if(last_report_, [&](const auto& e) { return now - e.second >= throttle_; });
    if (last_report_.size() >= limit_) {
      std::vector<std::pair<MonoTime, std::uint32_t>> by_age;
      by_age.reserve(last_report_.size());
      for (const auto& [p, t] : last_report_) by_age.emplace_back(t, p);
      const std::size_t drop = std::min(by_age.size(), limit_ / 4 + 1);
      std::partial_sort(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop), by_age.end());
      for (std::size_t i = 0; i < drop; ++i) last_report_.erase(by_age[i].second);
    }
  }
  last_report_[pid] = now;
  return true;
}

void udp_bind_watch_loop(DivertHandle handle, std::shared_ptr<std::atomic<bool>> stop_flag,
                         std::shared_ptr<BindConsumer> consumer, BindReportThrottle throttle, const Clock& clock) {
  for (;;) {
    auto event = recv_address(handle);
    if (!event) {
      if (!event.error().is_queue_drained() && !stop_flag->load(std::memory_order_acquire))
        log::warn(kLogTarget, "UDP bind watch stopped; reconciliation continues",
                  {log::field("error", event.error().message())});
      return;  // the handle closes with the thread's state
    }
    if (!throttle.should_report(event->process_id, clock.mono_now())) continue;
    if (consumer->classify_process(event->process_id)) consumer->signal();
  }
}

void UdpBindWatch::stop() {
  if (!thread_.joinable()) return;
  stop_flag_->store(true, std::memory_order_release);
  if (auto r = shutdown_both(shutdown_); !r)
    log::debug(kLogTarget, "UDP bind watch shutdown", {log::field("error", r.error().message())});
  thread_.join();
}

UdpBindWatch start_udp_bind_watch(DivertHandle handle, std::shared_ptr<BindConsumer> consumer,
                                  const UdpBindWatchConfig& config, std::string thread_name) {
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto shutdown = handle.shutdown_handle();
  BindReportThrottle throttle(config.capacity, config.limit, config.throttle);
  const Clock* clock = config.clock;
  std::thread t =
      start_named_thread(std::move(thread_name), [h = std::move(handle), stop_flag, consumer = std::move(consumer),
                                                  throttle = std::move(throttle), clock]() mutable {
        udp_bind_watch_loop(std::move(h), stop_flag, std::move(consumer), std::move(throttle), *clock);
      });
  return UdpBindWatch(std::move(shutdown), std::move(stop_flag), std::move(t));
}

}  // namespace tervik::intercept
