#pragma once
// Waiting for events in tests: polls that end as soon as the condition holds; the limit only guards a hang.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tervik::testing {

/// For conditions nobody signals: the pause between looks grows from 50 µs to 4 ms, so a quick event is seen at
/// once and a slow one does not keep a core busy (the sanitizer build's predicates are not cheap).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause(50);
  for (;;) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(4));
  }
}

/// A count of events raised on any thread, with a wait that the event itself ends. Fakes and test callbacks
/// raise it where the code under test calls them.
class EventCount {
 public:
  void raise() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  [[nodiscard]] std::uint64_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  /// True once `count() >= n`; false if the limit passed first.
  bool wait_for(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

/// For conditions that change only when `changes` is raised: looks again at each raise instead of on a schedule.
template <class Pred>
bool eventually(const EventCount& changes, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::uint64_t seen = changes.count();
    if (pred()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0) || !changes.wait_for(seen + 1, left)) return pred();
  }
}

/// Runs ready handlers until there are none; a spin never runs dry, so the cap ends it and shows it.
inline std::size_t run_until_idle(boost::asio::io_context& io) {
  std::size_t ran = 0;
  while (ran < 10'000 && io.poll_one() > 0) ++ran;
  io.restart();
  return ran;
}

}  // namespace tervik::testing
