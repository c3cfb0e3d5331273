#pragma once
// A relay the plan did not offer as a path but that the session is measuring anyway (its explore relay) may reach
// the primary's egress faster than the primary does. The supervisor does not switch to it; it adds the relay to the
// first legs its renewal requests carry, so the control plane can offer it with the next plan. Sans-I/O.
#include <cstdint>
#include <optional>
#include <span>

#include "routing/route_policy_records.hpp"
#include "routing/state.hpp"
#include "supervision/relay_switch.hpp"

namespace tervik::supervision {

/// What the look at the explore relay reads, on an evaluation tick while game traffic runs and the explore relay
/// is measured.
struct OutOfPlanInputs {
  std::uint32_t explore_id = 0;
  std::uint32_t primary_id = 0;
  std::uint32_t primary_egress_id = 0;
  std::span<const std::uint32_t> admitted_ids;      // the backup paths' relays
  const routing::TransitMap* transit = nullptr;     // the active routing state's; none: nothing is weighed
  std::span<const routing::FirstLegSample> first_legs;  // the list renewal requests carry
  std::optional<double> remembered_explore_ms;      // the latency memory's entry for the explore relay here
  std::optional<double> explore_round_median_ms;    // else the median of its answered round samples
  bool explore_open = false;                        // its connection
  const RelaySwitchController* decision = nullptr;  // the margin's terms and the hold flag
  std::uint64_t now_ms = 0;
};

/// The explore relay beat the primary by at least the switch margin.
struct OutOfPlanCandidate {
  std::uint32_t relay_id = 0;
  std::uint32_t egress_id = 0;
  double gain_ms = 0;
  /// The first-leg entry to append, unless the list names the relay already.
  std::optional<routing::FirstLegSample> first_leg;
};

/// Weighs the explore relay E against the primary P for P's egress X: gain = P's first leg (plus the transit P->X
/// when P is not X and the map has it) - (E's latency + transit E->X); the candidate wins with a gain of at least
/// min(max(base, base + 2 x spread + extra margin), 25 ms), the base by the session's medium. Nothing when E is a
/// path of the session, a transit E->X or P's first leg is unknown, E has no latency, its connection is closed or
/// the switch decision is on hold. A winner is logged ("out-of-plan same-egress ingress candidate beats primary").
[[nodiscard]] std::optional<OutOfPlanCandidate> weigh_out_of_plan_candidate(const OutOfPlanInputs& in);

}  // namespace tervik::supervision
