#pragma once
// Ranking the relays a session could use by the estimated cost of reaching one game destination through them:
// every relay of the routing table that the exit scope admits as its own exit, and every transit ingress towards
// the destination's three best admitted exits. Used to order the plan's explore candidates. No I/O, no lock, no
// state between calls.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "ipc/values.hpp"
#include "routing/state.hpp"
#include "supervision/relay_latency_memory.hpp"

namespace tervik::supervision {

/// The remembered client-to-ingress latency (ms) of a relay on the session's interface at the caller's now, or none.
using FirstLegLookup = std::function<std::optional<double>(std::uint32_t relay_id)>;

/// The lookup over a session's relay latency memory: the smoothed latency of a fresh entry for (relay,
/// `interface_label`) at `now_unix_ms`. The table must outlive the lookup.
[[nodiscard]] FirstLegLookup remembered_first_legs(const RelayEwmaTable& memory, std::string interface_label,
                                                   std::uint64_t now_unix_ms);

/// The first leg assumed for a relay without a remembered one.
inline constexpr double kUnknownFirstLegMs = 25.0;
inline constexpr std::size_t kMaxRelayRanking = 16;
inline constexpr std::size_t kMaxTransitExits = 3;

struct RelayRank {
  std::uint32_t relay_id = 0;
  double cost_ms = 0;
  friend bool operator==(const RelayRank&, const RelayRank&) = default;
};

/// The relays ranked cheapest first (ties by id), at most min(max(wanted, 1), 16). `dc_label` is the datacenter
/// the destination classified to; without it only relays used as their own exit are ranked. Never fails: an empty
/// table, an unknown datacenter or a scope admitting nothing give fewer or no entries.
[[nodiscard]] std::vector<RelayRank> estimate_relay_for_destination(std::optional<std::string_view> dc_label,
                                                                    const routing::ActiveRoutingState& state,
                                                                    const FirstLegLookup& first_leg,
                                                                    const ipc::ExitScope& scope, std::size_t wanted);

}  // namespace tervik::supervision
