#include "supervision/out_of_plan.hpp"

#include <algorithm>
#include <cmath>

#include "common/log.hpp"
#include "supervision/log_target.hpp"

namespace tervik::supervision {

namespace {

constexpr std::uint16_t kCandidateSamples = 4;

std::optional<double> transit_ms(const routing::TransitMap& map, std::uint32_t from, std::uint32_t to) {
  if (from == to) return 0.0;
  const auto it = map.find(routing::RelayPair{from, to});
  if (it == map.end()) return std::nullopt;
  return static_cast<double>(it->second);
}

}  // namespace

std::optional<OutOfPlanCandidate> weigh_out_of_plan_candidate(const OutOfPlanInputs& in) {
  if (!in.transit || !in.decision) return std::nullopt;
  const std::uint32_t e = in.explore_id, p = in.primary_id, x = in.primary_egress_id;
  if (e == p || std::ranges::find(in.admitted_ids, e) != in.admitted_ids.end()) return std::nullopt;
  const auto e_to_x = transit_ms(*in.transit, e, x);
  const auto primary_leg =
      std::ranges::find_if(in.first_legs, [&](const routing::FirstLegSample& l) { return l.relay_id == p; });
  if (primary_leg == in.first_legs.end() || !e_to_x) return std::nullopt;
  const std::optional<double> explore_ms =
      in.remembered_explore_ms ? in.remembered_explore_ms : in.explore_round_median_ms;
  if (!explore_ms) return std::nullopt;
  double primary_ms = static_cast<double>(primary_leg->p50_us) / 1000.0;
  if (p != x) primary_ms += transit_ms(*in.transit, p, x).value_or(0.0);
  if (!std::isfinite(primary_ms) || in.decision->suspended || !in.explore_open || !std::isfinite(*explore_ms))
    return std::nullopt;

  const double base = switch_base_margin_ms(in.decision->medium);
  const double margin =
      std::min(std::max(base, base + 2 * in.decision->spread_average_ms + in.decision->extra_margin_ms),
               RelaySwitchController::kMaxThresholdMs);
  const double gain = primary_ms - (*explore_ms + *e_to_x);
  if (gain < margin) return std::nullopt;
  log::debug(kLogTarget, "out-of-plan same-egress ingress candidate beats primary",
             {log::field("best_id", e), log::field("egress", x), log::field("gain_ms", gain)});
  OutOfPlanCandidate out{e, x, gain, std::nullopt};
  const bool listed =
      std::ranges::any_of(in.first_legs, [&](const routing::FirstLegSample& l) { return l.relay_id == e; });
  if (!listed) {
    const double us = std::clamp(std::round(*explore_ms * 1000.0), 0.0, 4'294'967'295.0);
    out.first_leg = routing::FirstLegSample{in.now_ms, e, static_cast<std::uint32_t>(us), kCandidateSamples};
  }
  return out;
}

}  // namespace tervik::supervision
