#pragma once
// Time sources. Sans-I/O cores never read these: drivers pass `now` in. Tests inject a hand-set clock
// through the Clock interface.
#include <chrono>
#include <cstdint>

namespace tervik {

/// Monotonic instant for protocol and policy cores.
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

/// Performance-counter ticks (the packet path's time): CLOCK_MONOTONIC at a fixed 10 MHz frequency.
inline constexpr std::int64_t kPerfCounterFrequency = 10'000'000;
[[nodiscard]] std::int64_t perf_counter_now() noexcept;
/// (later - earlier) in nanoseconds, 128-bit arithmetic; a non-positive difference counts as 0.
[[nodiscard]] std::uint64_t perf_ticks_to_ns(std::int64_t earlier, std::int64_t later,
                                             std::int64_t frequency = kPerfCounterFrequency) noexcept;

/// Wall-clock Unix milliseconds (CLOCK_REALTIME), precise.
[[nodiscard]] std::uint64_t unix_ms_now() noexcept;

/// Injectable clock for drivers whose timing rules are tested.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual MonoTime mono_now() const = 0;
  [[nodiscard]] virtual std::uint64_t unix_ms() const = 0;
};

/// The real clocks.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] MonoTime mono_now() const override { return MonoClock::now(); }
  [[nodiscard]] std::uint64_t unix_ms() const override { return unix_ms_now(); }
  static const SystemClock& instance();
};

}  // namespace tervik
