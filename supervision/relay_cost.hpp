#pragma once
// The relay cost model: for one destination datacenter, which ingress and egress relay pair is cheapest, priced
// from the active routing table and the caller's first-leg latencies; and the user's exit-scope rule with the
// region-name matching it uses. No I/O, no lock, no state between calls.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ipc/values.hpp"
#include "routing/state.hpp"

namespace tervik::supervision {

/// One way through the relay network that the caller wants priced.
struct RelayCandidate {
  double first_leg_ms = 0;  // client to ingress, used as given
  std::uint32_t ingress_relay_id = 0;
  std::uint32_t egress_relay_id = 0;  // equal to the ingress for a single-relay path
  std::uint8_t tag = 0;               // the caller's; returned unchanged with the winner
};

struct RelayEstimate {
  std::optional<std::string> dc_id;
  double cost_ms = 0;  // the winner's cost, without any minimum gain
  std::uint32_t ingress_relay_id = 0;
  std::uint32_t egress_relay_id = 0;
  bool scope_fallback = false;  // no candidate was in scope: the winner was chosen among all
  std::uint8_t tag = 0;
};

/// The cost of one candidate towards the datacenter whose score list is `scores` (none: no list).
[[nodiscard]] double relay_candidate_cost(const routing::ActiveRoutingState& state,
                                          const std::vector<routing::DcEgressScore>* scores,
                                          const RelayCandidate& candidate) noexcept;

/// The cheapest candidate, preferring those the scope admits; none only for an empty sequence. Allocates nothing
/// but the copy of `dc_id`.
[[nodiscard]] std::optional<RelayEstimate> estimate_best_relay(const routing::ActiveRoutingState& state,
                                                               std::optional<std::string_view> dc_id,
                                                               std::span<const RelayCandidate> candidates,
                                                               const ipc::ExitScope& scope);

/// Whether the scope lets `relay_id` be the egress relay; `meta` is that relay's metadata when the table has it.
[[nodiscard]] bool exit_scope_admits_relay(const ipc::ExitScope& scope, std::uint32_t relay_id,
                                           const routing::EgressRelayMeta* meta);

/// Equal ignoring ASCII case, or with equal canonical region codes.
[[nodiscard]] bool same_region(std::string_view a, std::string_view b);

/// The canonical code of a region name: "GLOBAL" for a blank name, an alias's country code, a known country
/// prefix before a hyphen at index 2, else the upper-cased name.
[[nodiscard]] std::string canonical_region_code(std::string_view name);

}  // namespace tervik::supervision
