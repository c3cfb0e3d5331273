#pragma once
// The session supervisor's core: the decisions of an automatic session's life once its paths are admitted.
// It keeps the working plan and its view of the primary and the admitted backup paths, follows the router's
// failovers, promotes a better same-egress secondary, moves to a better standby, renews the plan before it runs
// out (pushing the renewed grants in band) and gives the session up with an end reason when it must be planned
// anew. Sans-I/O: every call takes `now` and returns the actions for the driver to perform in order; an action
// that needs an answer (a renewal, the primary's grant push, a promotion, a standby switch) is answered with the
// matching on_* call before anything else is fed in. Paths are named by their ingress relay id.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/socket_address.hpp"
#include "control/calls.hpp"
#include "control/plan.hpp"
#include "supervision/path_samples.hpp"
#include "supervision/plan_retry.hpp"
#include "supervision/relay_admission.hpp"
#include "supervision/relay_switch.hpp"
#include "supervision/router_records.hpp"

namespace tervik::supervision {

/// The timing of one session; every session gets these values.
struct SupervisorSettings {
  static constexpr std::chrono::nanoseconds kProbeTick{224'500'000};

  std::uint64_t renew_lead_ms = 120'000;
  std::uint64_t end_margin_ms = 10'000;
  std::chrono::milliseconds evaluation_interval{10'000};
  std::chrono::milliseconds round_length{30'000};
  std::chrono::milliseconds retry_initial{5'000};
  std::chrono::milliseconds retry_max{60'000};
  std::uint32_t default_route_addr = 0;  // local address and interface index of the default route at start
  std::uint32_t default_route_index = 0;

  [[nodiscard]] RenewalTiming renewal_timing() const noexcept {
    return {renew_lead_ms, end_margin_ms, retry_initial, retry_max};
  }
};

/// Why a supervised session asks to be planned anew.
enum class EndReason : std::uint8_t {
  PrimaryLost,
  RenewalFailed,
  DestinationReplan,
  RenewalRefused,
  PrimaryLeftThePlan
};
/// "primary_lost", "renewal_failed", "destination_replan", "renewal_refused", "primary_left_the_plan".
[[nodiscard]] std::string_view end_reason_text(EndReason r) noexcept;

/// One path as the supervisor knows it. For the primary, `role` is the role it was admitted with (a standby
/// promoted to primary still runs on the standby's relaxed transport settings until it is re-admitted).
struct SupervisedPath {
  control::PathPlan plan;
  std::uint8_t role = kRolePrimary;
  PathInterface interface;
  bool open = true;
  [[nodiscard]] std::uint32_t relay_id() const noexcept { return plan.ingress.relay_id; }
  [[nodiscard]] std::uint32_t egress_id() const noexcept { return plan.egress_relay_id; }
};

/// The router's side as read on a probe tick, after a closed primary was dropped from its slot.
struct RouterView {
  std::optional<std::uint32_t> active_relay;  // the relay of the router's primary slot, if filled
};

/// What a renewal request carries besides the plan's own fields.
struct RenewContext {
  std::vector<SocketAddress> destinations;
  std::vector<routing::FirstLegSample> first_legs;
};

/// The router's answer to a promotion of its secondary.
struct PromotionOutcome {
  bool promoted = false;
  std::uint32_t relay_id = 0;     // the path now in the primary slot
  bool kept_old_primary = false;  // the old primary, still open, became the router's secondary
};

namespace action {
/// Close the path's connection with application code 0 and this reason.
struct ClosePath {
  std::uint32_t relay_id = 0;
  std::string reason;
  friend bool operator==(const ClosePath&, const ClosePath&) = default;
};
/// Ask the control plane to renew; answer with on_renewal_reply or on_renewal_failed.
struct RenewPlan {
  control::RenewRequestV3 request;
};
/// Push a renewed grant in band on the path's connection. Answer the primary's with on_primary_push; a backup's
/// result is not needed.
struct PushGrant {
  std::uint32_t relay_id = 0;
  std::string grant;
  bool primary = false;
  friend bool operator==(const PushGrant&, const PushGrant&) = default;
};
/// Empty the router slot of a backup that is gone.
struct ClearRouterSlot {
  std::uint8_t role = kRoleSecondary;  // kRoleSecondary or kRoleStandby
  friend bool operator==(const ClearRouterSlot&, const ClearRouterSlot&) = default;
};
/// Give the router's slots of this path the renewed egress options.
struct SetEgressOptions {
  std::uint32_t relay_id = 0;
  std::vector<control::EgressOption> options;
  friend bool operator==(const SetEgressOptions&, const SetEgressOptions&) = default;
};
/// Bring the routing table in line with the plan's reference.
struct SyncRoutingTable {
  std::optional<control::RoutingTableRef> reference;
};
/// Ask the router to promote its secondary; answer with on_promotion.
struct PromoteSecondary {
  std::uint32_t relay_id = 0;
  bool emergency = false;  // the primary is unusable; else make-before-break
  double gain_ms = 0;
  double margin_ms = 0;
  friend bool operator==(const PromoteSecondary&, const PromoteSecondary&) = default;
};
/// Put the standby's connection in the router's primary slot (emptying its standby slot); answer with
/// on_standby_switch.
struct SwitchToStandby {
  std::uint32_t relay_id = 0;
  friend bool operator==(const SwitchToStandby&, const SwitchToStandby&) = default;
};
/// Admit a planned path (role 0 re-admits the primary on the primary's transport settings) on `interface`, and
/// once more on `fallback` when that fails; on success put it in the router (the primary slot, closing the old
/// primary connection with "standby_promoted_upgrade"; or the secondary or standby slot). Answer with on_admitted.
struct AdmitPath {
  control::PathPlan plan;
  std::uint8_t role = kRoleSecondary;
  PathInterface interface;
  std::optional<PathInterface> fallback;
  bool retries = false;      // up to four attempts, 75, 150 and 250 ms apart
  bool delay_first = false;  // and 25 ms before the first (a path was just closed)
};
/// Rebuild the route status from the current records.
struct RebuildStatus {
  friend bool operator==(const RebuildStatus&, const RebuildStatus&) = default;
};
/// The session is over for this plan: every path was closed by the actions before; plan anew.
struct End {
  EndReason reason = EndReason::PrimaryLost;
  friend bool operator==(const End&, const End&) = default;
};
}  // namespace action

using SupervisorAction = std::variant<action::ClosePath, action::RenewPlan, action::PushGrant, action::ClearRouterSlot,
                                      action::SetEgressOptions, action::SyncRoutingTable, action::PromoteSecondary,
                                      action::SwitchToStandby, action::RebuildStatus, action::End, action::AdmitPath>;
using SupervisorActions = std::vector<SupervisorAction>;

class SessionSupervisor {
 public:
  /// `primary` was admitted with role 0 (or 2 when it runs on a standby admission); `backups` with roles 1 and 2.
  SessionSupervisor(SupervisorSettings settings, control::SessionPlan plan, SupervisedPath primary,
                    std::vector<SupervisedPath> backups, domain::InterfaceMedium medium);

  // ---- Renewal ----------------------------------------------------------------------------------------------
  /// The supervision begins: the plan's validity is counted from `now_ms` (Unix ms), so a short plan is renewed
  /// half-way through rather than at once.
  void start(std::uint64_t now_ms) noexcept;
  /// Unix ms when the renewal timer fires (a past time fires at once). Regular renewals follow RenewalSchedule's
  /// rule: the lead before the end, never before half the validity the plan had when taken over, never sooner than
  /// 5 s after the last request.
  [[nodiscard]] std::uint64_t renewal_due_ms() const noexcept;
  /// The renewal timer fired: RenewPlan. `router_has_flows` decides whether the request names the primary.
  [[nodiscard]] SupervisorActions on_renewal_due(std::uint64_t now_ms, RenewContext context);
  /// The renewal request failed: a retry is scheduled, or the session ends with "renewal_failed".
  [[nodiscard]] SupervisorActions on_renewal_failed(std::uint64_t now_ms, std::string_view error);
  /// A renewed plan arrived. Without bound flows, a plan whose primary is another path ends the session with
  /// "destination_replan" (nothing is sent). Otherwise PushGrant of the primary's entry, or (primary not in it) a
  /// retry or the end with "primary_left_the_plan" (kept to the grant's very end while the router has flows).
  [[nodiscard]] SupervisorActions on_renewal_reply(std::uint64_t now_ms, control::SessionPlan renewed,
                                                   bool router_has_flows);
  /// The primary's grant push: refused gives a retry or the end with "renewal_refused"; accepted applies the
  /// renewed plan (dead backups dropped, backup grants pushed, egress options, plan fields, table sync, status).
  /// A destination renewal's refused push just leaves the plan as it is.
  [[nodiscard]] SupervisorActions on_primary_push(std::uint64_t now_ms, bool accepted);
  /// The answer to AdmitPath: the interface the path was admitted on, or nothing when it could not be.
  [[nodiscard]] SupervisorActions on_admitted(std::uint64_t now_ms, std::optional<PathInterface> used);
  /// The interface the session started on and the second interface, when there is one: where lost backups are
  /// admitted again.
  void set_session_interfaces(PathInterface primary, std::optional<PathInterface> secondary);
  /// The second interface appeared, changed or went away (nothing): the plan's secondary moves onto it (or back to
  /// the session's interface), closing the old one with "secondary_rebind"; when that fails the plan is renewed
  /// for a secondary through the primary's egress, and last the session's own interface is tried with the status
  /// reason "secondary_connect_failed". `context` fills that renewal's request.
  [[nodiscard]] SupervisorActions on_secondary_interface(std::optional<PathInterface> record, RenewContext context);
  /// The reason text the route status shows as its interfaces' detail ("secondary_connect_failed").
  void set_status_reason(std::optional<std::string> reason) { status_reason_ = std::move(reason); }
  [[nodiscard]] const std::optional<std::string>& status_reason() const noexcept { return status_reason_; }
  /// The game's public /24 destination prefixes, on the destinations signal and on each evaluation tick while game
  /// traffic runs: RenewPlan when a prefix is new to the session, at most once per 5 s. Its reply is applied as a
  /// destination renewal: without bound flows a plan that moved the primary elsewhere ends the session with
  /// "destination_replan"; a plan without the primary, a failed request or a refused push change nothing.
  [[nodiscard]] SupervisorActions on_destinations(MonoTime now, std::span<const Prefix24> prefixes,
                                                  RenewContext context, bool router_has_flows);
  [[nodiscard]] const std::set<Prefix24>& known_prefixes() const noexcept { return known_prefixes_; }

  // ---- Paths ------------------------------------------------------------------------------------------------
  /// Whether a path's connection is open, as the driver sees it before each event.
  void note_path_open(std::uint32_t relay_id, bool open);
  /// True when the router still points to the closed primary and must drop it before the view is read.
  [[nodiscard]] bool router_must_drop_primary(const RouterView& view) const noexcept;
  /// The probe tick's first step: follow a failover the router made on its own ("promoted backup path in
  /// place"), or end with "primary_lost" when the router has nothing the supervisor admitted.
  [[nodiscard]] SupervisorActions on_probe_tick(MonoTime now, std::uint64_t now_ms, const RouterView& view);
  /// The evaluation tick while game traffic runs: promote a better same-egress secondary. `scores` hold every
  /// path that has a score (the direct path with relay id 0).
  [[nodiscard]] SupervisorActions on_evaluation_tick(MonoTime now, std::span<const RelayScore> scores);
  [[nodiscard]] SupervisorActions on_promotion(MonoTime now, std::uint64_t now_ms, const PromotionOutcome& outcome);
  /// A measurement round ended: move to the standby when it qualified. `scores` as for the evaluation tick.
  [[nodiscard]] SupervisorActions on_round_end(MonoTime now, std::span<const RelayScore> scores);
  [[nodiscard]] SupervisorActions on_standby_switch(MonoTime now, std::uint64_t now_ms, bool switched);

  /// Ends the session: closes the primary and every backup with "re-plan", then End.
  [[nodiscard]] SupervisorActions end(EndReason reason);

  /// A measurement acknowledgement's session token replaces the plan's.
  void take_session_token(std::optional<std::string> token) { plan_.session_token = std::move(token); }

  // ---- Records ----------------------------------------------------------------------------------------------
  [[nodiscard]] const control::SessionPlan& plan() const noexcept { return plan_; }
  [[nodiscard]] const SupervisedPath& primary() const noexcept { return primary_; }
  [[nodiscard]] const std::vector<SupervisedPath>& backups() const noexcept { return backups_; }
  [[nodiscard]] const SupervisedPath* find_backup(std::uint32_t relay_id) const noexcept;
  [[nodiscard]] const RenewalSchedule& renewal() const noexcept { return renewal_; }
  [[nodiscard]] const RelaySwitchController& switch_state() const noexcept { return switch_; }
  [[nodiscard]] std::optional<MonoTime> last_switch() const noexcept { return last_switch_; }
  [[nodiscard]] bool standby_upgrade_pending() const noexcept { return standby_upgrade_; }
  [[nodiscard]] std::optional<EndReason> ended() const noexcept { return ended_; }
  [[nodiscard]] const SupervisorSettings& settings() const noexcept { return settings_; }

 private:
  // A renewal names the session, its destinations and first legs and the relays it runs on now.
  [[nodiscard]] control::RenewRequestV3 renew_request(RenewContext context) const;
  [[nodiscard]] SupervisorActions not_applied(std::uint64_t now_ms, EndReason reason, bool router_has_flows);
  [[nodiscard]] SupervisorActions apply_renewed(std::uint64_t now_ms);
  [[nodiscard]] SupervisorActions apply_after_upgrade();
  [[nodiscard]] SupervisorActions next_replenishment(SupervisorActions out);
  [[nodiscard]] SupervisorActions finish_apply(SupervisorActions out);
  [[nodiscard]] std::optional<RelayScore> score_of(std::span<const RelayScore> scores, std::uint32_t relay_id,
                                                   bool open) const;
  void take_backup_as_primary(std::size_t index);

  SupervisorSettings settings_;
  control::SessionPlan plan_;
  SupervisedPath primary_;
  std::vector<SupervisedPath> backups_;
  RenewalSchedule renewal_;
  RelaySwitchController switch_;
  std::optional<MonoTime> last_switch_;
  bool standby_upgrade_ = false;
  bool renewal_in_flight_ = false;
  enum class RenewalKind : std::uint8_t { Scheduled, Destination, SecondaryInterface };
  [[nodiscard]] SupervisorActions rebind_fallback();
  void add_secondary(const control::PathPlan& plan, const PathInterface& on);
  PathInterface rebind_target_;
  control::RenewRequestV3 rebind_request_;
  std::optional<std::string> status_reason_;
  [[nodiscard]] SupervisorActions apply_destination_renewal();
  // Copies the egress options the renewed plan gives each supervised path, telling the router of each.
  void take_renewed_egress(const control::SessionPlan& renewed, SupervisorActions& out);
  std::optional<control::SessionPlan> renewed_;  // waiting for the primary's grant push
  bool renewed_router_has_flows_ = false;
  RenewalKind renewal_kind_ = RenewalKind::Scheduled;
  std::set<Prefix24> known_prefixes_;
  PathInterface session_interface_;  // where the session started
  std::optional<PathInterface> secondary_interface_;
  enum class Admitting : std::uint8_t { None, Upgrade, Replenish, Rebind, RebindAfterRenewal, RebindFallback };
  Admitting admitting_ = Admitting::None;
  std::optional<action::AdmitPath> admission_;     // the one in flight
  std::vector<action::AdmitPath> replenishments_;  // still to try, in order
  std::vector<Prefix24> asked_prefixes_;           // read for the destination renewal in flight
  std::optional<MonoTime> last_destination_renewal_;
  std::optional<action::PromoteSecondary> promoting_;  // waiting for on_promotion
  std::optional<std::uint32_t> switching_to_;          // waiting for on_standby_switch
  std::optional<EndReason> ended_;
};

}  // namespace tervik::supervision
