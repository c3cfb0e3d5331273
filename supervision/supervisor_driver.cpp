#include "supervision/supervisor_driver.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "supervision/game_definition.hpp"
#include "supervision/log_target.hpp"
#include "supervision/measurement_cycle.hpp"
#include "supervision/out_of_plan.hpp"

namespace tervik::supervision {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

/// The longest single wait, so a stop request is seen within it.
constexpr std::chrono::milliseconds kLongestNap{250};

bool stopped(const SessionServices& s) {
  return s.stop && s.stop->load();
}

/// Waits `d` (in naps, so a stop is noticed); false when stopped.
asio::awaitable<bool> nap(asio::steady_timer& timer, const SessionServices& s, std::chrono::nanoseconds d) {
  const auto end = MonoClock::now() + d;
  for (;;) {
    if (stopped(s)) co_return false;
    const auto now = MonoClock::now();
    if (now >= end) co_return true;
    timer.expires_after(std::min<std::chrono::nanoseconds>(end - now, kLongestNap));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

class RouterStateSink final : public control::RoutingStateSink {
 public:
  explicit RouterStateSink(SessionRouter& r) : router_(r) {}
  void install_routing_state(std::shared_ptr<const routing::ActiveRoutingState> state) override {
    router_.replace_router_handles(std::move(state));
  }

 private:
  SessionRouter& router_;
};

std::vector<EgressPair> egress_pairs(const std::vector<control::EgressOption>& options) {
  std::vector<EgressPair> out;
  out.reserve(options.size());
  for (const auto& [kind, id] : options) out.push_back(EgressPair{kind, id});
  return out;
}

RenewContext renew_context(const SessionServices& s) {
  RenewContext c = s.renew_context ? s.renew_context() : RenewContext{};
  if (s.destinations) c.destinations = s.destinations->top_destinations();
  return c;
}

bool game_traffic(const SessionServices& s) {
  if (s.game_traffic) return s.game_traffic();
  return s.router->counters().overlay_datagrams.load() > 0 || s.router->count_router_flows() > 0;
}

asio::awaitable<void> sync_table(const SessionServices& s, std::optional<control::RoutingTableRef> reference) {
  RouterStateSink sink(*s.router);
  control::RoutingStateSlot slot = s.routing ? s.routing->state : nullptr;
  co_await s.api->sync_table(sink, slot, std::move(reference));
  if (s.routing) s.routing->state = std::move(slot);
}

PathAdmission admission_of(const control::PathPlan& p);

/// The supervisor reads probe answers from the router's queue; without one it keeps its own, so the explore
/// relay's answers still reach the windows.
SessionServices with_result_queue(SessionServices s) {
  if (!s.probing.results) s.probing.results = std::make_shared<ProbeResultQueue>();
  return s;
}

/// The supervisor's driver state for one run. It lends the measurement cycle its windows, probe target and latency
/// memory (RoundSession).
class SupervisorRun final : private RoundSession {
 public:
  SupervisorRun(SessionServices services, SessionSupervisor core, SupervisedLinks links, PathInterface start,
                std::optional<std::string> secondary_failure)
      : s_(with_result_queue(std::move(services))),
        core_(std::move(core)),
        start_(std::move(start)),

        memory_(s_.memory ? s_.memory : std::make_shared<RelayEwmaTable>()),
        probes_(s_.probing, *memory_, s_.memory_file, core_, s_.clock->mono_now(), s_.clock->unix_ms(),
                game_traffic(s_)) {
    core_.set_status_reason(std::move(secondary_failure));
    core_.start(s_.clock->unix_ms());
    first_legs_ = renew_context(s_).first_legs;
    if (s_.secondary_binding) binding_seen_ = s_.secondary_binding->read().second;
    links_[core_.primary().relay_id()] = std::move(links.primary);
    for (auto& [relay, link] : links.backups) links_[relay] = std::move(link);
    if (s_.api && s_.relays) {
      // The explore relay's replies join the relay paths' answers; the ledger books those it sent. Once the
      // supervision is over nobody reads them: the reply reader ends at its next answer.
      ProbeResultSink explore_results =
          [w = std::weak_ptr<ProbeResultQueue>(s_.probing.results)](const ProbeReplyResult& r) {
            const auto q = w.lock();
            if (!q) return false;
            q->push({r.path_id, r.result});
            return true;
          };
      cycle_.emplace(MeasurementCycle::Links{*s_.api, *s_.relays, *s_.router, *s_.clock}, start_,
                     std::move(explore_results));
    }
  }

  asio::awaitable<std::optional<EndReason>> run();

 private:
  void refresh_open_states();
  [[nodiscard]] RouterView router_view() const;
  asio::awaitable<LinkPtr> admit_path(const action::AdmitPath& a, PathInterface on);
  asio::awaitable<LinkPtr> admit_with_retries(const action::AdmitPath& a);
  void install_admitted(const action::AdmitPath& a, const PathInterface& used, const LinkPtr& link);
  asio::awaitable<std::optional<EndReason>> perform(SupervisorActions actions);
  void rebuild_status();
  [[nodiscard]] std::vector<RelayScore> scores() const {
    return s_.path_scores ? s_.path_scores() : probes_.scores(core_);
  }
  void apply_notes() {
    for (const MultipathNote& n : probes_.take_notes()) apply_multipath_note(*s_.router, n);
  }
  [[nodiscard]] LinkPtr link_of_relay(std::uint32_t relay) const {
    const auto it = links_.find(relay);
    return it == links_.end() ? nullptr : it->second;
  }
  void forget_untracked_links();
  /// What the next renewal request carries: the game's busiest destinations, the supervisor's first legs and the
  /// out-of-plan relays that beat the primary to its egress.
  [[nodiscard]] RenewContext context() const {
    RenewContext c = renew_context(s_);
    c.first_legs = first_legs_;
    for (const routing::FirstLegSample& leg : added_first_legs_)
      if (std::ranges::none_of(c.first_legs,
                               [&](const routing::FirstLegSample& l) { return l.relay_id == leg.relay_id; }))
        c.first_legs.push_back(leg);
    return c;
  }
  /// The first-leg list rebuilt from the paths' liveness samples; an empty result keeps the previous list.
  void refresh_first_legs();
  /// The evaluation tick's look at the explore relay: one that beats the primary to its egress joins the first
  /// legs the renewal requests carry.
  void note_out_of_plan_candidate();
  /// The measurement cycle's share of a probe tick (`round_over`: the tick ended the round); true when it saved the
  /// latency memory.
  asio::awaitable<bool> measure_after_tick(bool round_over);

  // RoundSession, over the probes' windows and the plan in force.
  std::optional<control::ProbeTargetV3> probe_target() override;
  RoundTake take_windows() override { return probes_.take_round(); }
  MeasurementRound& round() override { return probes_.round(); }
  void save_latency_memory(std::uint64_t now_unix_ms) override {
    probes_.save_memory(now_unix_ms);
    memory_saved_ = true;
  }
  bool stable() const override { return probes_.schedule().stable(); }
  ExploreContext explore_context() override;
  void explore_changed(const ExploreCandidate* now) override {
    if (!now) {
      probes_.set_explore(std::nullopt);
      return;
    }
    probes_.set_explore(ExploreProbing{now->plan.ingress.relay_id, now->link, now->probes});
  }

  SessionServices s_;
  SessionSupervisor core_;
  PathInterface start_;
  std::uint64_t binding_seen_ = 0;
  std::shared_ptr<RelayEwmaTable> memory_;
  SupervisorProbes probes_;
  std::map<std::uint32_t, LinkPtr> links_;
  std::optional<MeasurementCycle> cycle_;  // none without a control plane and relays to explore
  std::vector<routing::FirstLegSample> first_legs_;        // sent with renewals
  std::vector<routing::FirstLegSample> added_first_legs_;  // out-of-plan relays added to the renewals' first legs
  std::uint64_t destinations_seen_ = 0;           // the destinations' new-prefix generation last acted on
  bool memory_saved_ = false;
};

void SupervisorRun::refresh_first_legs() {
  const auto inputs = first_leg_inputs(probes_.windows());
  auto legs = compute_first_legs(inputs, s_.clock->unix_ms(), [&](std::uint32_t relay, double p50_ms) {
    s_.router->set_path_first_leg(relay, p50_ms);
  });
  if (!legs) return;
  first_legs_ = std::move(*legs);
  if (s_.published_first_legs) s_.published_first_legs->publish(first_legs_);
}

std::optional<control::ProbeTargetV3> SupervisorRun::probe_target() {
  const auto endpoints = renew_context(s_).destinations;
  const auto target = select_probe_target(endpoints, core_.plan().probe_targets);
  if (!target) return std::nullopt;
  return target->target;
}

void SupervisorRun::note_out_of_plan_candidate() {
  const auto& explore = probes_.explore();
  const std::shared_ptr<const routing::ActiveRoutingState> routing = s_.routing ? s_.routing->state : nullptr;
  if (!explore || !routing) return;
  const std::uint64_t now_ms = s_.clock->unix_ms();
  std::vector<std::uint32_t> admitted;
  for (const SupervisedPath& b : core_.backups()) admitted.push_back(b.relay_id());
  const std::vector<routing::FirstLegSample> legs = context().first_legs;
  OutOfPlanInputs in;
  in.explore_id = explore->relay_id;
  in.primary_id = core_.primary().relay_id();
  in.primary_egress_id = core_.primary().egress_id();
  in.admitted_ids = admitted;
  in.transit = &routing->transit;
  in.first_legs = legs;
  if (const RelayEwmaEntry* e = memory_->lookup_relay_ewma(explore->relay_id, path_label(start_), now_ms))
    in.remembered_explore_ms = e->ewma_ms;
  if (probes_.windows().explore) in.explore_round_median_ms = median_sample_ms(probes_.windows().explore->window.round);
  in.explore_open = explore->link && quic::is_connection_open(*explore->link);
  in.decision = &core_.switch_state();
  in.now_ms = now_ms;
  if (const auto candidate = weigh_out_of_plan_candidate(in); candidate && candidate->first_leg)
    if (std::ranges::none_of(added_first_legs_, [&](const routing::FirstLegSample& l) {
          return l.relay_id == candidate->first_leg->relay_id;
        }))
      added_first_legs_.push_back(*candidate->first_leg);
}

ExploreContext SupervisorRun::explore_context() {
  ExploreContext c;
  const auto endpoints = renew_context(s_).destinations;
  if (!endpoints.empty()) c.destination = endpoints.front();
  if (s_.routing) c.routing = s_.routing->state;
  c.now_unix_ms = s_.clock->unix_ms();
  c.first_leg = remembered_first_legs(*memory_, path_label(start_), c.now_unix_ms);
  c.scope = s_.router->get_exit_scope();
  return c;
}

asio::awaitable<bool> SupervisorRun::measure_after_tick(bool round_over) {
  memory_saved_ = false;
  if (!cycle_) co_return false;
  // The cycle may take the session token from an acknowledgement: it works on a copy the core then takes over.
  control::SessionPlan plan = core_.plan();
  if (probes_.last_tick_began_round()) {
    co_await cycle_->begin(plan, *this);
  } else if (round_over) {
    // The upload logs its own failures; the next round is begun either way.
    const auto outcome = co_await cycle_->after_probe_tick(plan, *this);
    (void)outcome;
  }
  if (plan.session_token != core_.plan().session_token) core_.take_session_token(std::move(plan.session_token));
  co_return memory_saved_;
}

asio::awaitable<LinkPtr> SupervisorRun::admit_with_retries(const action::AdmitPath& a) {
  // Four attempts 75, 150 and 250 ms apart (25 ms before the first when a path was just closed).
  static constexpr std::array<std::chrono::milliseconds, 4> kDelays{25ms, 75ms, 150ms, 250ms};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::size_t attempts = a.retries ? kDelays.size() : 1;
  for (std::size_t i = 0; i < attempts; ++i) {
    if (i > 0 || a.delay_first) {
      const bool go_on = co_await nap(timer, s_, kDelays[i]);
      if (!go_on) co_return nullptr;
    }
    LinkPtr link = co_await admit_path(a, a.interface);
    if (link) co_return link;
  }
  co_return nullptr;
}

asio::awaitable<LinkPtr> SupervisorRun::admit_path(const action::AdmitPath& a, PathInterface on) {
  if (!s_.relays) co_return nullptr;
  const PathAdmission admission = admission_of(a.plan);
  auto link = co_await admit_relay_link(*s_.relays, on, admission, a.role);
  if (!link) {
    log::debug(kLogTarget, "path admission failed", {log::field("error", link.error().text())});
    co_return nullptr;
  }
  co_return *link;
}

void SupervisorRun::install_admitted(const action::AdmitPath& a, const PathInterface& used, const LinkPtr& link) {
  const std::uint32_t relay = a.plan.ingress.relay_id, egress = a.plan.egress_relay_id;
  auto pairs = egress_pairs(a.plan.egress_options);
  if (a.role == kRolePrimary) {
    const LinkPtr old = link_of_relay(relay);
    s_.router->install_primary_slot(relay, egress, std::move(pairs), link);
    if (old && old != link) quic::close_relay_connection(*old, "standby_promoted_upgrade");
  } else if (a.role == kRoleSecondary) {
    s_.router->set_path_interface(1, path_label(used), used.medium);
    s_.router->install_secondary_slot(relay, egress, std::move(pairs), link);
  } else {
    s_.router->install_standby_slot(relay, egress, std::move(pairs), link);
  }
  links_[relay] = link;
}

void SupervisorRun::refresh_open_states() {
  for (const auto& [relay, link] : links_) core_.note_path_open(relay, link && quic::is_connection_open(*link));
}

RouterView SupervisorRun::router_view() const {
  RouterView v;
  if (const auto ids = s_.router->slot_ids(SlotIndex::Primary)) v.active_relay = ids->first;
  return v;
}

void SupervisorRun::forget_untracked_links() {
  std::erase_if(links_, [&](const auto& kv) {
    return kv.first != core_.primary().relay_id() && core_.find_backup(kv.first) == nullptr;
  });
}

void SupervisorRun::rebuild_status() {
  if (!s_.status) return;
  RouteStatusInputs in;
  in.plan = &core_.plan();
  auto figures = [&](std::uint32_t relay) { return probes_.figures(relay); };
  in.direct_p50_ms = probes_.direct_p50_ms();
  in.primary_figures = figures(core_.primary().relay_id());
  for (const SupervisedPath& b : core_.backups())
    in.backups.push_back(StatusBackup{&b.plan, b.role, b.open, b.interface, figures(b.relay_id())});
  in.primary_interface = core_.primary().interface;
  in.start_interface = start_;
  in.secondary_failure = core_.status_reason();
  const RouterCountersSnapshot c = s_.router->snapshot_router_counters();
  in.carries_traffic = c.overlay_datagrams > 0 || s_.router->count_router_flows() > 0;
  if (s_.routing && s_.routing->state) {
    in.routing_table_version = s_.routing->state->table.version;
    in.routing_table_prefixes = s_.routing->state->table.prefixes.size();
  }
  in.dest_exit_decisions = c.dest_exit_decisions;
  in.egress_ref_flows = c.egress_ref_flows;
  in.sdr_promotions = c.sdr_promotions;
  in.sdr_ping_evictions = c.sdr_ping_evictions;
  in.now_ms = s_.clock->unix_ms();
  if (auto status = build_route_status(in)) s_.status->store(std::move(*status));
}

asio::awaitable<std::optional<EndReason>> SupervisorRun::perform(SupervisorActions actions) {
  std::deque<SupervisorAction> queue(std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
  auto then = [&](SupervisorActions more) {
    for (auto& a : more) queue.push_back(std::move(a));
  };
  std::optional<EndReason> ended;
  while (!queue.empty()) {
    SupervisorAction a = std::move(queue.front());
    queue.pop_front();
    if (auto* close = std::get_if<action::ClosePath>(&a)) {
      if (const LinkPtr link = link_of_relay(close->relay_id)) quic::close_relay_connection(*link, close->reason);
    } else if (auto* renew = std::get_if<action::RenewPlan>(&a)) {
      auto reply = co_await s_.api->renew_plan(std::move(renew->request));
      const std::uint64_t now_ms = s_.clock->unix_ms();
      if (reply) {
        then(core_.on_renewal_reply(now_ms, std::move(*reply), s_.router->count_router_flows() > 0));
      } else {
        then(core_.on_renewal_failed(now_ms, reply.error().text()));
      }
    } else if (auto* push = std::get_if<action::PushGrant>(&a)) {
      bool accepted = false;
      if (const LinkPtr link = link_of_relay(push->relay_id)) {
        auto r = co_await quic::renew_grant_in_band(*link, push->grant);
        accepted = r.has_value();
        if (!r)
          log::debug(kLogTarget, "in-band grant renewal failed",
                     {log::field("relay_id", push->relay_id), log::field("error", r.error().text)});
      }
      if (push->primary) then(core_.on_primary_push(s_.clock->unix_ms(), accepted));
    } else if (auto* clear = std::get_if<action::ClearRouterSlot>(&a)) {
      (void)(clear->role == kRoleSecondary ? s_.router->clear_secondary_slot() : s_.router->clear_standby_slot());
    } else if (auto* egress = std::get_if<action::SetEgressOptions>(&a)) {
      s_.router->visit_plan_paths(egress->relay_id, egress_pairs(egress->options));
    } else if (auto* sync = std::get_if<action::SyncRoutingTable>(&a)) {
      co_await sync_table(s_, std::move(sync->reference));
    } else if (std::get_if<action::PromoteSecondary>(&a)) {
      const std::uint32_t old_primary = core_.primary().relay_id();
      const ClearResult r = s_.router->promote_secondary_slot();
      PromotionOutcome outcome{r.cleared, r.path_id, false};
      if (const auto ids = s_.router->slot_ids(SlotIndex::Secondary); ids && ids->first == old_primary) {
        const LinkPtr kept = s_.router->slot_link(SlotIndex::Secondary);
        outcome.kept_old_primary = kept && quic::is_connection_open(*kept);
      }
      then(core_.on_promotion(s_.clock->mono_now(), s_.clock->unix_ms(), outcome));
    } else if (auto* standby = std::get_if<action::SwitchToStandby>(&a)) {
      bool switched = false;
      const LinkPtr link = link_of_relay(standby->relay_id);
      const auto ids = s_.router->slot_ids(SlotIndex::Standby);
      if (link && ids && ids->first == standby->relay_id) {
        auto pairs = s_.router->slot_egress_pairs(SlotIndex::Standby);
        (void)s_.router->clear_standby_slot();
        s_.router->install_primary_slot(ids->first, ids->second, std::move(pairs), link);
        switched = true;
      }
      then(core_.on_standby_switch(s_.clock->mono_now(), s_.clock->unix_ms(), switched));
    } else if (auto* admit = std::get_if<action::AdmitPath>(&a)) {
      std::optional<PathInterface> used;
      LinkPtr link = co_await admit_with_retries(*admit);
      if (link) {
        used = admit->interface;
      } else if (admit->fallback) {
        link = co_await admit_path(*admit, *admit->fallback);
        if (link) used = *admit->fallback;
      }
      if (link) install_admitted(*admit, *used, link);
      then(core_.on_admitted(s_.clock->unix_ms(), used));
    } else if (std::get_if<action::RebuildStatus>(&a)) {
      rebuild_status();
    } else if (auto* end = std::get_if<action::End>(&a)) {
      ended = end->reason;
    }
  }
  forget_untracked_links();
  probes_.sync_paths(core_);
  co_return ended;
}

asio::awaitable<std::optional<EndReason>> SupervisorRun::run() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const Clock& clock = *s_.clock;
  const auto& settings = core_.settings();
  MonoTime next_probe = clock.mono_now(), next_eval = next_probe;
  const auto link_of = [this](std::uint32_t relay) { return link_of_relay(relay); };
  rebuild_status();
  if (cycle_) {
    control::SessionPlan plan = core_.plan();
    co_await cycle_->begin(plan, *this);
  }
  std::optional<EndReason> end;
  while (!end && !stopped(s_)) {
    if (s_.loop_counts_for_test) s_.loop_counts_for_test->passes.fetch_add(1);
    const std::uint64_t clock_moves = s_.clock_moved_for_test ? s_.clock_moved_for_test->count() : 0;
    refresh_open_states();
    MonoTime now = clock.mono_now();
    const std::size_t direct_booked = probes_.drain(now, clock.unix_ms());
    if (s_.loop_counts_for_test) s_.loop_counts_for_test->direct_samples.fetch_add(direct_booked);
    apply_notes();
    if (now >= next_probe) {
      // Missed ticks are delayed, not bunched.
      next_probe = std::max(next_probe + SupervisorSettings::kProbeTick, now);
      if (s_.loop_counts_for_test) s_.loop_counts_for_test->probe_ticks.fetch_add(1);
      RouterView view = router_view();
      if (core_.router_must_drop_primary(view)) {
        (void)s_.router->clear_primary_slot();
        view = router_view();
      }
      end = co_await perform(core_.on_probe_tick(now, clock.unix_ms(), view));
      if (end) break;
      const auto endpoints = renew_context(s_).destinations;
      const bool round_over =
          probes_.on_tick(now, clock.unix_ms(), game_traffic(s_), core_, link_of, endpoints, executor);
      apply_notes();
      if (round_over) {
        const auto sc = scores();
        end = co_await perform(core_.on_round_end(now, sc));
      }
      // After the round's decisions, which read the round samples the cycle takes out.
      bool saved = false;
      if (!end) saved = co_await measure_after_tick(round_over);
      if (round_over) {
        probes_.end_round(now, clock.unix_ms());
        if (!saved) probes_.save_memory(clock.unix_ms());
      }
      if (end) break;
    }
    if (s_.secondary_binding) {
      auto [binding, generation] = s_.secondary_binding->read();
      if (generation != binding_seen_) {
        binding_seen_ = generation;
        end = co_await perform(core_.on_secondary_interface(std::move(binding), context()));
        if (end) break;
      }
    }
    // A public destination in a new /24 is asked about at once, not at the next evaluation.
    if (s_.destinations && s_.destinations->new_prefix_generation() != destinations_seen_) {
      destinations_seen_ = s_.destinations->new_prefix_generation();
      if (game_traffic(s_)) {
        const auto prefixes = s_.destinations->public_destination_prefixes();
        const bool flows = s_.router->count_router_flows() > 0;
        end = co_await perform(core_.on_destinations(now, prefixes, context(), flows));
        if (end) break;
      }
    }
    if (now >= next_eval) {
      next_eval = std::max(next_eval + settings.evaluation_interval, now);
      if (game_traffic(s_) && s_.destinations) {
        const auto prefixes = s_.destinations->public_destination_prefixes();
        const bool flows = s_.router->count_router_flows() > 0;
        end = co_await perform(core_.on_destinations(now, prefixes, context(), flows));
        if (end) break;
      }
      refresh_first_legs();
      if (game_traffic(s_)) {
        const auto sc = scores();
        end = co_await perform(core_.on_evaluation_tick(now, sc));
        if (end) break;
        note_out_of_plan_candidate();
      }
      rebuild_status();
    }
    if (clock.unix_ms() >= core_.renewal_due_ms()) {
      end = co_await perform(core_.on_renewal_due(clock.unix_ms(), context()));
      if (end) break;
    }

    now = clock.mono_now();
    MonoTime wake = std::min(next_probe, next_eval);
    const std::uint64_t now_ms = clock.unix_ms(), due = core_.renewal_due_ms();
    wake = std::min(wake, now + std::chrono::milliseconds(due > now_ms ? due - now_ms : 0));
    if (wake > now) {
      timer.expires_after(std::min<std::chrono::nanoseconds>(wake - now, kLongestNap));
      boost::system::error_code ec;
      if (s_.clock_moved_for_test) {
        using namespace asio::experimental::awaitable_operators;
        (void)co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                        s_.clock_moved_for_test->wait(clock_moves));
      } else {
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }
  if (cycle_) cycle_->stop_exploring();
  (void)probes_.drain(clock.mono_now(), clock.unix_ms());
  probes_.finish(clock.unix_ms());
  co_return end;
}

asio::ip::udp::endpoint udp_endpoint(const SocketAddress& a) {
  if (a.is_v4()) return {asio::ip::address_v4(a.v4_octets()), a.port};
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.begin(), a.ip.end(), b.begin());
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}

PathAdmission admission_of(const control::PathPlan& p) {
  return PathAdmission{p.ingress.relay_id, udp_endpoint(p.ingress.endpoint), p.ingress.node_identity, p.grant};
}

}  // namespace

asio::awaitable<std::optional<EndReason>> run_session_supervisor(SessionServices services, SessionSupervisor core,
                                                                 SupervisedLinks links, PathInterface start_interface,
                                                                 std::optional<std::string> secondary_failure) {
  SupervisorRun run(std::move(services), std::move(core), std::move(links), std::move(start_interface),
                    std::move(secondary_failure));
  co_return co_await run.run();
}

asio::awaitable<void> run_session_start(SessionServices services, SessionStartParams params) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  PlanRetry retry(params.start);
  std::optional<std::string> previous = params.previous_session_id;
  SessionRouter& router = *services.router;
  const PathInterface& primary_if = params.primary_interface;
  const std::string label = path_label(primary_if);
  // The game's own routing knowledge: its direct-only destinations and its egress preference.
  if (auto game = builtin_game_for(params.profile_id)) {
    router.set_destination_policy(std::move(game->destination_policy));
    router.set_egress_preference(game->egress_preference);
  }
  router.set_path_interface(0, label, primary_if.medium);
  router.set_path_interface(1, label, primary_if.medium);

  // The latency memory outlives each plan: what one supervision learnt seeds the next request's first legs.
  const std::uint64_t start_ms = services.clock->unix_ms();
  if (!services.memory) {
    services.memory = std::make_shared<RelayEwmaTable>();
    if (services.memory_file) {
      // An unreadable file only costs the hint it held.
      if (auto loaded = load_relay_ewma(*services.memory_file, start_ms)) *services.memory = std::move(*loaded);
    }
  }
  std::vector<routing::FirstLegSample> first_legs =
      params.first_legs.empty() ? services.memory->select_first_legs(label, start_ms) : params.first_legs;
  for (const routing::FirstLegSample& leg : first_legs)
    (void)services.memory->record_relay_rtt(leg.relay_id, label, static_cast<double>(leg.p50_us) / 1000.0,
                                            std::min(leg.observed_at_ms, start_ms));
  // Which first legs the session starts with, and from where: the capture's first-leg cache (the prewarm's or a
  // running session's measurements) or what earlier sessions on this adapter remembered. The network context ties
  // the line to the plan request, which may reach the control plane after a prewarm's request that carries none.
  log::debug(kLogTarget, "automatic session starting",
             {log::field("iface", label), log::field("network_context", params.network_context),
              log::field("first_legs", first_legs.size()),
              log::field("first_legs_from", !params.first_legs.empty() ? "first_leg_cache"
                                            : first_legs.empty()       ? "none"
                                                                       : "memory")});
  // The working list: what each supervision starts its renewals with and each new plan request carries; a
  // supervision's rebuilt list replaces it when the next plan is asked for.
  auto working = std::make_shared<std::vector<routing::FirstLegSample>>(first_legs);
  if (!services.renew_context) services.renew_context = [working] { return RenewContext{{}, *working}; };
  if (services.published_first_legs && !first_legs.empty()) services.published_first_legs->publish(first_legs);

  auto back_off = [&](StartBackoff b) -> asio::awaitable<bool> {
    if (services.status) services.status->store(simple_route_status(b.status, services.clock->unix_ms()));
    co_return co_await nap(timer, services, b.wait);
  };

  while (!stopped(services)) {
    routing::SessionRequestV3 request;
    request.profile_id = params.profile_id;
    request.profile_version = params.profile_version;
    request.region = params.region;
    request.network_context = params.network_context;
    request.interface_id = fmt::format("{}", primary_if.if_index);
    request.first_legs = *working;
    request.destinations = renew_context(services).destinations;
    request.previous_session_id = previous;
    request.capabilities = {"route-policy-v3"};
    auto plan = co_await services.api->request_plan(std::move(request));
    if (!plan) {
      log::debug(kLogTarget, "v3 session plan unavailable", {log::field("error", plan.error().text())});
      const bool go_on = co_await back_off(retry.on_plan_failed());
      if (!go_on) co_return;
      continue;
    }
    previous = plan->session_id;
    if (!plan->primary) {
      const bool go_on = co_await back_off(retry.on_plan_without_primary(enum_text(plan->reason)));
      if (!go_on) co_return;
      continue;
    }

    const control::PathPlan primary_plan = *plan->primary;
    auto primary = co_await admit_relay_link(*services.relays, primary_if, admission_of(primary_plan), kRolePrimary);
    if (!primary) {
      log::debug(kLogTarget, "primary path unreachable", {log::field("error", primary.error().text())});
      const bool go_on = co_await back_off(retry.on_primary_failed());
      if (!go_on) co_return;
      continue;
    }
    retry.on_primary_admitted();
    router.set_path_interface(0, label, primary_if.medium);
    router.install_primary_slot(primary_plan.ingress.relay_id, primary_plan.egress_relay_id,
                                egress_pairs(primary_plan.egress_options), *primary);

    std::vector<SupervisedPath> backups;
    SupervisedLinks links{*primary, {}};
    std::optional<std::string> failure;
    const std::optional<PathInterface> second =
        services.secondary_binding ? services.secondary_binding->read().first : params.secondary_interface;
    if (plan->secondary) {
      const control::PathPlan& p = *plan->secondary;
      PathInterface used = second.value_or(primary_if);
      auto link = co_await admit_relay_link(*services.relays, used, admission_of(p), kRoleSecondary);
      if (!link && second) {
        log::warn(kLogTarget, "secondary interface connect failed; falling back to primary interface",
                  {log::field("err", link.error().text()), log::field("iface", path_label(used))});
        failure = "secondary_connect_failed";
        used = primary_if;
        link = co_await admit_relay_link(*services.relays, used, admission_of(p), kRoleSecondary);
      }
      if (link) {
        router.set_path_interface(1, path_label(used), used.medium);
        router.install_secondary_slot(p.ingress.relay_id, p.egress_relay_id, egress_pairs(p.egress_options), *link);
        backups.push_back(SupervisedPath{p, kRoleSecondary, used, true});
        links.backups.emplace_back(p.ingress.relay_id, *link);
      }
    }
    if (plan->standby) {
      const control::PathPlan& p = *plan->standby;
      auto link = co_await admit_relay_link(*services.relays, primary_if, admission_of(p), kRoleStandby);
      if (link) {
        router.install_standby_slot(p.ingress.relay_id, p.egress_relay_id, egress_pairs(p.egress_options), *link);
        backups.push_back(SupervisedPath{p, kRoleStandby, primary_if, true});
        links.backups.emplace_back(p.ingress.relay_id, *link);
      }
    }
    for (const routing::FirstLegSample& leg : *working)
      router.set_path_first_leg(leg.relay_id, static_cast<double>(leg.p50_us) / 1000.0);
    if (services.routing) services.routing->state.reset();
    co_await sync_table(services, plan->routing_table);

    SessionSupervisor core(params.supervisor, *plan, SupervisedPath{primary_plan, kRolePrimary, primary_if, true},
                           std::move(backups), primary_if.medium);
    core.set_session_interfaces(primary_if, second);
    auto outcome = co_await run_session_supervisor(services, std::move(core), std::move(links), primary_if, failure);
    if (!outcome) co_return;
    if (services.published_first_legs) {
      if (auto legs = services.published_first_legs->read(); !legs.empty()) *working = std::move(legs);
    }
    log::debug(kLogTarget, "v3 session re-plan", {log::field("outcome", end_reason_text(*outcome))});
    router.close_router_state();
  }
}

}  // namespace tervik::supervision
