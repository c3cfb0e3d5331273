// Coverage bridge between g++'s -fsanitize-coverage=trace-pc and libFuzzer (see TervikFuzz.cmake).
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {
constexpr std::size_t kCounters = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} register_counters;
}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 15)) & (kCounters - 1)];
}

// g++ also traces floating-point comparisons; libFuzzer has no hooks for them, so they are ignored.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_cmpd(double, double) {}
