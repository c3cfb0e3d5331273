#pragma once
// Deadlines and sums of durations that saturate instead of wrapping round. Settings reach the service as up to
// 2^64-1 ms; a deadline or a budget computed from one must then mean "never", not a past instant.
#include <chrono>
#include <type_traits>

#include "common/clock.hpp"

namespace tervik {

/// `a` + `b`, held at the largest (or smallest) duration instead of wrapping round.
[[nodiscard]] constexpr std::chrono::nanoseconds saturating_sum(std::chrono::nanoseconds a,
                                                                std::chrono::nanoseconds b) noexcept {
  std::chrono::nanoseconds::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(sum);
}

/// `now` + `d`, held at the furthest instant instead of wrapping round: a deadline computed from a setting may
/// lie as far out as the setting allows (2^64-1 ms is "never"), and a wrapped one would lie in the past.
[[nodiscard]] constexpr MonoTime deadline_after(MonoTime now, std::chrono::nanoseconds d) noexcept {
  static_assert(std::is_same_v<MonoClock::duration, std::chrono::nanoseconds>);
  return MonoTime(saturating_sum(now.time_since_epoch(), d));
}

/// `d` in nanoseconds, held at the largest (or smallest) value when it does not fit.
template <class Rep, class Period>
[[nodiscard]] constexpr std::chrono::nanoseconds saturating_nanoseconds(std::chrono::duration<Rep, Period> d) noexcept {
  using D = std::chrono::duration<Rep, Period>;
  if (d > std::chrono::duration_cast<D>(std::chrono::nanoseconds::max())) return std::chrono::nanoseconds::max();
  if (d < std::chrono::duration_cast<D>(std::chrono::nanoseconds::min())) return std::chrono::nanoseconds::min();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace tervik
