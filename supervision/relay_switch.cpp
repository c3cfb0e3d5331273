#include "supervision/relay_switch.hpp"

#include <algorithm>
#include <vector>

namespace tervik::supervision {

namespace {

constexpr double kSharedExcessMs = 20.0, kSharedSpreadMs = 15.0;
constexpr double kCalmExcessMs = 15.0, kCalmSpreadMs = 11.25;
constexpr double kLowSpreadMs = 2.0;
constexpr double kLossTolerancePoints = 0.5;  // percentage points a better candidate may lose more
constexpr std::uint32_t kCalmRoundsToResume = 2, kConfirmations = 2;

void forget_pending(RelaySwitchController& c) {
  c.pending.reset();
  c.confirmations = 0;
}

}  // namespace

double switch_base_margin_ms(domain::InterfaceMedium medium) noexcept {
  switch (medium) {
    case domain::InterfaceMedium::Ethernet:
      return 3.0;
    case domain::InterfaceMedium::WiFi:
      return 7.0;
    case domain::InterfaceMedium::Cellular5G:
      return 10.0;
    case domain::InterfaceMedium::Other:
      break;
  }
  return 5.0;
}

RelaySwitchDecision decide_relay_switch(RelaySwitchController& c, const RelayScore& primary,
                                        const std::optional<RelayScore>& candidate, std::span<const RelayScore> others,
                                        MonoTime now) {
  // An unusable primary is replaced whatever the hold-down or the suspension says.
  if (!primary.usable) {
    if (candidate && candidate->usable) {
      forget_pending(c);
      c.last_switch = now;
      return SwitchReplace{candidate->relay_id};
    }
    return SwitchStay{};
  }

  std::vector<const RelayScore*> set{&primary};
  if (candidate && candidate->usable) set.push_back(&*candidate);
  for (const RelayScore& o : others)
    if (o.usable) set.push_back(&o);

  double min_spread = std::max(0.0, set.front()->spread_ms);
  for (const RelayScore* s : set) min_spread = std::min(min_spread, std::max(0.0, s->spread_ms));
  c.spread_average_ms =
      c.spread_average_ms == 0 ? min_spread : c.spread_average_ms + (min_spread - c.spread_average_ms) / 4.0;
  if (min_spread < kLowSpreadMs && c.extra_margin_ms > 0) c.extra_margin_ms = std::max(0.0, c.extra_margin_ms - 1.0);

  bool all_excess_shared = true, all_spread_shared = true, calm = true;
  for (const RelayScore* s : set) {
    auto [it, fresh] = c.min_p50_ms.try_emplace(s->relay_id, s->p50_ms);
    if (!fresh) it->second = std::min(it->second, s->p50_ms);
    const double excess = std::max(0.0, s->p50_ms - it->second);
    all_excess_shared = all_excess_shared && excess >= kSharedExcessMs;
    all_spread_shared = all_spread_shared && s->spread_ms >= kSharedSpreadMs;
    calm = calm && excess < kCalmExcessMs && s->spread_ms < kCalmSpreadMs;
  }
  const bool shared = (set.size() >= 2 && all_excess_shared) || all_spread_shared;
  if (shared) {
    c.suspended = true;
    c.calm_rounds = 0;
    forget_pending(c);
    return SwitchHold{};
  }
  if (c.suspended) {
    if (!calm) {
      c.calm_rounds = 0;
      return SwitchHold{};
    }
    if (++c.calm_rounds < kCalmRoundsToResume) return SwitchHold{};
    c.suspended = false;
    c.calm_rounds = 0;
  }

  if (!candidate || !candidate->usable || candidate->relay_id == primary.relay_id) {
    forget_pending(c);
    return SwitchStay{};
  }

  bool recent = false;
  if (c.last_switch) {
    // A clock reading before the last switch counts as no time passed.
    const auto since = now > *c.last_switch ? now - *c.last_switch : MonoTime::duration::zero();
    recent = since < RelaySwitchController::kQuietSpell;
    if (recent && since < c.hold_down) {
      forget_pending(c);
      return SwitchStay{};
    }
    if (!recent) {
      c.hold_down = RelaySwitchController::kInitialHoldDown;
      c.extra_margin_ms = 0;
    }
  }

  const double base = switch_base_margin_ms(c.medium);
  const double threshold = std::min(std::max(base, 2 * c.spread_average_ms + base + c.extra_margin_ms),
                                    RelaySwitchController::kMaxThresholdMs);
  const double gain = primary.cost_ms - candidate->cost_ms;
  if (gain < threshold || candidate->loss_pct - primary.loss_pct > kLossTolerancePoints) {
    forget_pending(c);
    return SwitchStay{};
  }
  if (c.pending != candidate->relay_id) {
    c.pending = candidate->relay_id;
    c.confirmations = 1;
    return SwitchStay{};
  }
  if (++c.confirmations < kConfirmations) return SwitchStay{};
  forget_pending(c);
  if (!c.last_switch) {
    c.hold_down = RelaySwitchController::kInitialHoldDown;
  } else if (recent) {
    c.hold_down = std::min(c.hold_down * 2, std::chrono::seconds(RelaySwitchController::kMaxHoldDown));
  } else {
    c.hold_down = RelaySwitchController::kInitialHoldDown;
  }
  c.last_switch = now;
  c.extra_margin_ms =
      std::min(c.extra_margin_ms + RelaySwitchController::kExtraMarginStepMs, RelaySwitchController::kMaxThresholdMs);
  return SwitchTo{candidate->relay_id, gain, threshold};
}

RelaySwitchDecision decide_primary_switch(RelaySwitchController& c, const RelayScore& primary,
                                          std::span<const RelayScore> others,
                                          const std::optional<RelayScore>& secondary, MonoTime now) {
  return decide_relay_switch(c, primary, secondary, others, now);
}

}  // namespace tervik::supervision
