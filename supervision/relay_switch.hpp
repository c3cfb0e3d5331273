#pragma once
// Whether a session moves its primary to another relay path. A move needs a gain above a margin that grows with
// the interface medium, with the recent spread of the measurements and with how often the session moved lately;
// it needs two qualifying rounds in a row and waits out a hold-down after a move; and it is suspended while every
// path degrades at once (a shared cause such as the local link, which no relay change cures). A primary that is
// no longer usable is replaced at once. Sans-I/O: the caller passes `now` and acts on the decision.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>

#include "common/clock.hpp"
#include "ipc/interfaces.hpp"

namespace tervik::supervision {

/// The figures of one path's score that the switch rule weighs.
struct RelayScore {
  double cost_ms = 0;    // lower is better
  double p50_ms = 0;     // median round trip
  double spread_ms = 0;  // the larger of jitter and p90 - p50
  double loss_pct = 0;
  std::uint32_t relay_id = 0;
  bool usable = true;  // the path's relay connection is open
};

/// Margin below which a gain is noise, by the medium of the session's interface.
[[nodiscard]] double switch_base_margin_ms(domain::InterfaceMedium medium) noexcept;

/// The memory of the switch decision of one session.
struct RelaySwitchController {
  static constexpr std::chrono::seconds kInitialHoldDown{15}, kMaxHoldDown{120}, kQuietSpell{120};
  static constexpr double kMaxThresholdMs = 25.0, kExtraMarginStepMs = 3.0;

  explicit RelaySwitchController(domain::InterfaceMedium m) : medium(m) {}

  std::optional<std::uint32_t> pending;  // the candidate that qualified in the last round
  std::chrono::seconds hold_down = kInitialHoldDown;
  std::optional<MonoTime> last_switch;
  std::unordered_map<std::uint32_t, double> min_p50_ms;  // lowest p50 seen per relay this session
  double spread_average_ms = 0;
  double extra_margin_ms = 0;  // grows with each switch, decays while the spread is low
  std::uint32_t calm_rounds = 0;
  std::uint32_t confirmations = 0;
  bool suspended = false;
  domain::InterfaceMedium medium;
};

struct SwitchStay {
  friend bool operator==(const SwitchStay&, const SwitchStay&) = default;
};
/// Suspended: every path degraded together.
struct SwitchHold {
  friend bool operator==(const SwitchHold&, const SwitchHold&) = default;
};
struct SwitchTo {
  std::uint32_t relay_id = 0;
  double gain_ms = 0;
  double threshold_ms = 0;
  friend bool operator==(const SwitchTo&, const SwitchTo&) = default;
};
/// The primary is unusable: take the candidate now.
struct SwitchReplace {
  std::uint32_t relay_id = 0;
  friend bool operator==(const SwitchReplace&, const SwitchReplace&) = default;
};
using RelaySwitchDecision = std::variant<SwitchStay, SwitchHold, SwitchTo, SwitchReplace>;

/// One round's decision between the primary and the standby (`candidate`); `others` are the session's other
/// paths, which count towards a shared degradation. Called once per measurement round while the primary has a
/// score and a standby is connected; the caller promotes the standby on SwitchTo and SwitchReplace.
[[nodiscard]] RelaySwitchDecision decide_relay_switch(RelaySwitchController& c, const RelayScore& primary,
                                                      const std::optional<RelayScore>& candidate,
                                                      std::span<const RelayScore> others, MonoTime now);

/// The same rule between the primary and its same-egress secondary, asked on the evaluation tick: SwitchTo is a
/// make-before-break promotion, SwitchReplace an emergency failover. It shares the session's controller, so a
/// promotion and a standby switch count against one hold-down.
[[nodiscard]] RelaySwitchDecision decide_primary_switch(RelaySwitchController& c, const RelayScore& primary,
                                                        std::span<const RelayScore> others,
                                                        const std::optional<RelayScore>& secondary, MonoTime now);

}  // namespace tervik::supervision
