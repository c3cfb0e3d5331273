#include "supervision/measurement_cycle.hpp"

#include "supervision/session_router.hpp"

namespace tervik::supervision {

MeasurementCycle::MeasurementCycle(Links links, PathInterface interface, ProbeResultSink explore_results)
    : links_(links), interface_(std::move(interface)), explore_results_(std::move(explore_results)) {}

MeasurementCycle::~MeasurementCycle() {
  stop_exploring();
}

boost::asio::awaitable<void> MeasurementCycle::begin(control::SessionPlan& plan, RoundSession& session) {
  if (!explore_) co_await start_explore(plan, session);
}

boost::asio::awaitable<std::optional<RoundOutcome>> MeasurementCycle::after_probe_tick(control::SessionPlan& plan,
                                                                                       RoundSession& session) {
  const MonoTime now = links_.clock.mono_now();
  MeasurementRound& round = session.round();
  if (!round.due(now)) co_return std::nullopt;

  RoundEndInput input{session.probe_target(), session.take_windows(), now};
  const RoundOutcome outcome = co_await end_measurement_round(links_.api, plan, round, links_.router, std::move(input));

  session.save_latency_memory(links_.clock.unix_ms());
  if (explore_) {
    stop_exploring();
    session.explore_changed(nullptr);
  }
  if (!session.stable()) co_await start_explore(plan, session);
  // The next round begins once the explore relay is connected, not before the wait.
  round.start(links_.clock.mono_now(), links_.clock.unix_ms());
  co_return outcome;
}

boost::asio::awaitable<void> MeasurementCycle::start_explore(const control::SessionPlan& plan, RoundSession& session) {
  const ExploreContext context = session.explore_context();
  explore_ =
      co_await connect_next_candidate(links_.relays, interface_, plan, context, explore_cursor_, explore_results_);
  if (explore_) session.explore_changed(&*explore_);
}

void MeasurementCycle::stop_exploring() {
  if (!explore_) return;
  explore_->stop();
  explore_.reset();
}

}  // namespace tervik::supervision
