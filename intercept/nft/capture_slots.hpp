#pragma once
// Slots of the Linux capture, shared by every capture of the process (the manual sessions' and the datapath's):
// each running capture holds one, which names its nftables table and its divert mark, and the fwmark rule with
// its route exists while any slot is held.
#include <cstdint>
#include <expected>

#include "intercept/intercept_error.hpp"

namespace tervik::intercept {

/// The lowest slot neither this process nor another service in this network namespace (by its tables) holds; the
/// first one taken adds the fwmark rule and route. Io with the kernel's text when they
/// cannot be added, or "too many captures".
[[nodiscard]] std::expected<std::uint32_t, InterceptError> take_capture_slot();
/// The last slot given back removes the fwmark rule and route (a failure is logged), unless a table of ours is
/// still in this network namespace (another service's).
void give_back_capture_slot(std::uint32_t slot);
/// Slots held now.
[[nodiscard]] std::size_t capture_slots_in_use();

}  // namespace tervik::intercept
