#pragma once
// How many worker threads the service's asynchronous runtime gets.
#include <cstddef>
#include <string_view>

#include "common/env.hpp"

namespace tervik::service {

inline constexpr std::string_view kWorkerThreadsVariable = "TERVIK_WORKER_THREADS";
inline constexpr std::size_t kDefaultWorkerThreads = 2;
inline constexpr std::size_t kMaxWorkerThreads = 8;

/// From TERVIK_WORKER_THREADS by the number rule (trimmed, optional "+", digits only, no overflow):
/// 0 gives 1, n gives min(n, 8); unset, not UTF-8 or unparsable gives 2. Always 1 to 8.
[[nodiscard]] std::size_t choose_worker_count(const Environment& env);

}  // namespace tervik::service
