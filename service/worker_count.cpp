#include "service/worker_count.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/utf8.hpp"

namespace tervik::service {

std::size_t choose_worker_count(const Environment& env) {
  const auto value = read_unicode_var(env, kWorkerThreadsVariable);
  if (!value) return kDefaultWorkerThreads;
  const auto n = parse_unsigned_decimal(trim_white_space(*value), std::numeric_limits<std::size_t>::max());
  if (!n) return kDefaultWorkerThreads;
  if (*n == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxWorkerThreads));
}

}  // namespace tervik::service
