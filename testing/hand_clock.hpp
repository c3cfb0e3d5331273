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
  explicit HandClock(std::chrono::nanoseconds start = std::chrono::hours(1), std::uint64_t unix_ms = 1'700'000'000'000)
      : mono_(std::chrono::duration_cast<MonoTime::duration>(start).count()), unix_(unix_ms) {}
  explicit HandClock(MonoTime start, std::uint64_t unix_ms = 1'700'000'000'000)
      : mono_(start.time_since_epoch().count()), unix_(unix_ms) {}

  [[nodiscard]] MonoTime mono_now() const override { return MonoTime(MonoTime::duration(mono_.load())); }
  [[nodiscard]] std::uint64_t unix_ms() const override { return unix_.load(); }

  /// Moves both readings forward.
  void advance(std::chrono::nanoseconds d) {
    mono_.fetch_add(std::chrono::duration_cast<MonoTime::duration>(d).count());
    unix_.fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  void set(MonoTime t) { mono_.store(t.time_since_epoch().count()); }
  void set_unix_ms(std::uint64_t ms) { unix_.store(ms); }

 private:
  std::atomic<MonoTime::rep> mono_;
  std::atomic<std::uint64_t> unix_;
};

}  // namespace tervik::testing
