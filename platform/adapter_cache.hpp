#pragma once
// The adapter list kept between changes: read from the system once per change the watch reports, not once per
// question. The route questions go to the system every time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/adapter_list.hpp"
#include "platform/network_change_watch.hpp"

namespace tervik::platform {

class CachedAdapterSystem final : public AdapterSystem {
 public:
  CachedAdapterSystem(std::shared_ptr<AdapterSystem> system, std::shared_ptr<const ChangeCounter> changes)
      : system_(std::move(system)), changes_(std::move(changes)) {}

  /// The list read after the latest change; read afresh when a change came since, when the changes cannot be
  /// watched, or after a failed read. The read runs under no lock of the cache's: concurrent readers may both read.
  [[nodiscard]] std::expected<std::vector<AdapterRecord>, std::error_code> adapters() override;
  [[nodiscard]] std::expected<std::uint32_t, std::error_code> route_source_address(std::uint32_t dst,
                                                                                   std::uint16_t port) override {
    return system_->route_source_address(dst, port);
  }
  [[nodiscard]] std::expected<std::uint32_t, std::error_code> best_interface(std::uint32_t dst) override {
    return system_->best_interface(dst);
  }

 private:
  std::shared_ptr<AdapterSystem> system_;
  std::shared_ptr<const ChangeCounter> changes_;
  std::mutex mu_;
  std::optional<std::uint64_t> cached_generation_;  // guarded by mu_
  std::vector<AdapterRecord> cached_;               // guarded by mu_
};

}  // namespace tervik::platform
