#pragma once
// Heap allocations counted by the benchmark program's replacement of global operator new (bench builds only).
#include <cstdint>

namespace tervik::intercept::bench {

/// Every allocation in the process.
[[nodiscard]] std::uint64_t allocations_total() noexcept;
/// Allocations made on datapath threads (OS names starting "hvz-") outside the simulated engine's own code.
[[nodiscard]] std::uint64_t allocations_on_datapath_threads() noexcept;
/// Names the calling thread so the counter can tell it from the datapath's.
void name_this_thread(const char* name) noexcept;

}  // namespace tervik::intercept::bench
