#include "common/clock.hpp"

#include <ctime>

namespace tervik {

std::int64_t perf_counter_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kPerfCounterFrequency + ts.tv_nsec / 100;
}

std::uint64_t perf_ticks_to_ns(std::int64_t earlier, std::int64_t later, std::int64_t frequency) noexcept {
  if (later <= earlier || frequency <= 0) return 0;
  __extension__ using u128 = unsigned __int128;
  const auto diff = static_cast<u128>(static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier));
  const u128 ns = diff * 1'000'000'000u / static_cast<u128>(frequency);
  return ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

std::uint64_t unix_ms_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tervik
