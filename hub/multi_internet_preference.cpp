#include "hub/multi_internet_preference.hpp"

#include "hub/interface_inventory.hpp"
#include "hub/path_interface_choice.hpp"

namespace tervik::hub {

std::optional<intercept::SecondaryInterface> MultiInternetPreference::choose_secondary(
    const intercept::RouteInterface& primary) const {
  if (mode_.kind == ipc::MultiInternetMode::Kind::Off) return std::nullopt;  // no need to ask the system
  const auto inventory = enumerate_physical_interfaces(*system_);
  const auto chosen = choose_path_interface(inventory, primary.local_addr, primary.if_index, mode_);
  if (!chosen) return std::nullopt;
  return intercept::SecondaryInterface{chosen->if_index, chosen->name};
}

}  // namespace tervik::hub
