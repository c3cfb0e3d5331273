#pragma once
// A clock that stands still until the test moves it, so timer rules are checked without waiting on real time.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace tervik::testing {

class HandClock final : public Clock {
 public:
  /// `start` is the first monotonic reading; tests that mix hand time with instants taken from the system clock
  /// start far from it.
  explicit HandClock(std::chrono::nanoseconds start = std::chrono::hours(1)) : now_ns_(start.count()) {}

  [[nodiscard]] MonoTime mono_now() const override { return MonoTime(MonoTime::duration(now_ns_.load())); }
  [[nodiscard]] std::uint64_t unix_ms() const override { return unix_ms_.load(); }

  void advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }
  void set_unix_ms(std::uint64_t ms) { unix_ms_ = ms; }

 private:
  std::atomic<std::int64_t> now_ns_;
  std::atomic<std::uint64_t> unix_ms_{0};
};

}  // namespace tervik::testing
