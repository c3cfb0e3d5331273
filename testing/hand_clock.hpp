#pragma once
// A clock that moves only when the test moves it; for timing rules tested without sleeping.
#include <atomic>
#include <chrono>

#include "common/clock.hpp"

namespace tervik::testing {

class HandClock final : public Clock {
 public:
  explicit HandClock(MonoTime start = MonoTime{} + std::chrono::hours(1), std::uint64_t unix_ms = 1'700'000'000'000)
      : mono_(start.time_since_epoch().count()), unix_(unix_ms) {}
  [[nodiscard]] MonoTime mono_now() const override { return MonoTime(MonoTime::duration(mono_.load())); }
  [[nodiscard]] std::uint64_t unix_ms() const override { return unix_.load(); }
  void advance(std::chrono::nanoseconds d) {
    mono_.fetch_add(std::chrono::duration_cast<MonoTime::duration>(d).count());
    unix_.fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  void set(MonoTime t) { mono_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<MonoTime::rep> mono_;
  std::atomic<std::uint64_t> unix_;
};

}  // namespace tervik::testing
