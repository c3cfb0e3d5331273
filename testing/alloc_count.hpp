#pragma once
// Heap allocations counted by a replacement of the global operator new. Only the test programs that link the
// `tervik_alloc_count` object library have it (their other tests pay one thread-local increment per
// allocation); the functions below are defined there too.
#include <cstdint>

namespace tervik::testing {

/// Allocations made so far on the calling thread; every thread counts its own.
[[nodiscard]] std::uint64_t allocations_on_this_thread() noexcept;

/// From now on the calling thread's allocations are also added to `allocations_on_counted_threads`.
void count_this_thread() noexcept;
/// Allocations made so far, summed over the threads that called `count_this_thread`.
[[nodiscard]] std::uint64_t allocations_on_counted_threads() noexcept;

}  // namespace tervik::testing
