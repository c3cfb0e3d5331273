#pragma once
// Which adapter an automatic session's second relay path uses: none, the best-ranked other adapter that is up
// and has a gateway (preferring a different kind of link), or exactly the adapter the profile names.
#include <cstdint>
#include <optional>
#include <span>

#include "hub/interface_inventory.hpp"
#include "intercept/session_seams.hpp"
#include "ipc/values.hpp"

namespace tervik::hub {

/// The secondary path's adapter for a primary path on (`primary_addr`, `primary_index`; 0: unknown). Only up
/// adapters with a gateway and a usable address other than the primary's, on another interface, are
/// candidates. Auto ranks them by medium against the primary's (a different medium first: Ethernet, then
/// cellular, then Wi-Fi; then the same medium in that order; Other last), ties by name in byte order. A name
/// picks the first candidate with that name, trimmed, ignoring ASCII case.
[[nodiscard]] std::optional<PathInterface> choose_path_interface(std::span<const PhysicalInterface> inventory,
                                                                 std::uint32_t primary_addr,
                                                                 std::uint32_t primary_index,
                                                                 const ipc::MultiInternetMode& mode);

/// The path choice a session is started or rebound with: the primary's index and label, the secondary's index
/// (0 without one).
[[nodiscard]] intercept::PathChoice to_path_choice(const PathInterface& primary,
                                                   const std::optional<PathInterface>& secondary);

}  // namespace tervik::hub
