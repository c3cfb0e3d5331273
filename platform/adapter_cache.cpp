#include "platform/adapter_cache.hpp"

namespace tervik::platform {

std::expected<std::vector<AdapterRecord>, std::error_code> CachedAdapterSystem::adapters() {
  // The generation is taken before the read: a change during the read makes the next question read again.
  const std::optional<std::uint64_t> generation = changes_ ? changes_->generation() : std::nullopt;
  if (generation) {
    std::lock_guard lock(mu_);
    if (cached_generation_ == generation) return cached_;
  }
  auto read = system_->adapters();
  if (read && generation) {
    std::lock_guard lock(mu_);
    cached_ = *read;
    cached_generation_ = generation;
  }
  return read;
}

}  // namespace tervik::platform
