#include "hub/path_interface_choice.hpp"

#include <algorithm>
#include <vector>

#include "common/ascii_case.hpp"
#include "common/utf8.hpp"
#include "hub/interface_medium.hpp"

namespace tervik::hub {
namespace {

// Lower is better; a medium unlike the primary's ranks before the same one.
int rank(domain::InterfaceMedium candidate, domain::InterfaceMedium primary) {
  const bool same = candidate == primary;
  switch (candidate) {
    case domain::InterfaceMedium::Ethernet:
      return same ? 3 : 0;
    case domain::InterfaceMedium::Cellular5G:
      return same ? 4 : 1;
    case domain::InterfaceMedium::WiFi:
      return same ? 5 : 2;
    case domain::InterfaceMedium::Other:
      break;
  }
  return 6;
}

}  // namespace

std::optional<PathInterface> choose_path_interface(std::span<const PhysicalInterface> inventory,
                                                   std::uint32_t primary_addr, std::uint32_t primary_index,
                                                   const ipc::MultiInternetMode& mode) {
  if (mode.kind == ipc::MultiInternetMode::Kind::Off || inventory.empty()) return std::nullopt;
  std::vector<const PhysicalInterface*> candidates;
  for (const auto& p : inventory) {
    if (!p.is_up || !p.is_default_gateway || !p.ipv4_addr || !is_usable_ipv4(*p.ipv4_addr)) continue;
    if (*p.ipv4_addr == primary_addr) continue;
    if (primary_index != 0 && p.if_index == primary_index) continue;
    candidates.push_back(&p);
  }
  if (candidates.empty()) return std::nullopt;

  const PhysicalInterface* winner = nullptr;
  if (mode.kind == ipc::MultiInternetMode::Kind::Auto) {
    const auto primary = std::ranges::find_if(inventory, [&](const PhysicalInterface& p) {
      return p.ipv4_addr == primary_addr || (primary_index != 0 && p.if_index == primary_index);
    });
    const domain::InterfaceMedium primary_medium =
        primary == inventory.end() ? domain::InterfaceMedium::Other : primary->medium;
    for (const PhysicalInterface* c : candidates) {
      if (!winner) {
        winner = c;
        continue;
      }
      const int rc = rank(c->medium, primary_medium);
      const int rw = rank(winner->medium, primary_medium);
      if (rc < rw || (rc == rw && c->name < winner->name)) winner = c;
    }
  } else {
    const std::string wanted = ascii_lower(trim_white_space(mode.interface_name));
    const auto it = std::ranges::find_if(candidates, [&](const PhysicalInterface* c) {
      const std::string_view name = trim_white_space(c->name);
      return name.size() == wanted.size() && ascii_lower(name) == wanted;
    });
    if (it == candidates.end()) return std::nullopt;
    winner = *it;
  }
  return PathInterface{winner->name, *winner->ipv4_addr, winner->if_index.value_or(0), winner->medium};
}

intercept::PathChoice to_path_choice(const PathInterface& primary, const std::optional<PathInterface>& secondary) {
  intercept::PathChoice choice;
  choice.primary_index = primary.if_index;
  choice.primary_name = primary.name;
  choice.secondary_index = secondary ? secondary->if_index : 0;
  return choice;
}

}  // namespace tervik::hub
