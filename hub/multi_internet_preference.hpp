#pragma once
// A profile's multi-internet preference as capture keeps it for the profile's game: on each question it takes
// a fresh inventory and chooses the second path's adapter against the default route's interface.
#include <memory>

#include "intercept/path_preference.hpp"
#include "ipc/values.hpp"
#include "platform/adapter_list.hpp"

namespace tervik::hub {

class MultiInternetPreference final : public intercept::SecondaryPathPreference {
 public:
  MultiInternetPreference(ipc::MultiInternetMode mode, std::shared_ptr<platform::AdapterSystem> system)
      : mode_(std::move(mode)), system_(std::move(system)) {}

  [[nodiscard]] const ipc::MultiInternetMode& mode() const noexcept { return mode_; }
  /// None for off, without adapters, or when no adapter fits the mode.
  [[nodiscard]] std::optional<intercept::SecondaryInterface> choose_secondary(
      const intercept::RouteInterface& primary) const override;

 private:
  ipc::MultiInternetMode mode_;
  std::shared_ptr<platform::AdapterSystem> system_;
};

}  // namespace tervik::hub
