#include "hub/routing_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "hub/log_target.hpp"

namespace tervik::hub {
namespace asio = boost::asio;

std::shared_ptr<const routing::DestinationClassIndex> catalog_destination_classes(
    const catalog::RegionCatalog& catalog) {
  return routing::build_destination_class_index(catalog.prefixes, catalog.datacenter_labels, catalog.community,
                                                routing::PrefixTrie{}, routing::PrefixTrie{});
}

RoutingHub::RoutingHub(RouteProfileEntry& entry, HubSeams seams) : entry_(entry), seams_(std::move(seams)) {}

void RoutingHub::pass() {
  ++passes_;
  const std::string& id = entry_.id;
  const bool switch_on = seams_.sources->kill_switch_on(id);
  bool enabled = false;
  {
    std::lock_guard lock(entry_.mutex);
    enabled = entry_.state.enabled;
  }
  const std::shared_ptr<const catalog::RegionCatalog> catalog = seams_.sources->active_catalog(id);

  PassInputs in;
  in.switch_on = switch_on;
  in.enabled = enabled;
  if (catalog) in.generation = catalog->generation;
  if (core_.wants_settings(switch_on, enabled, catalog != nullptr)) {
    auto read = seams_.sources->read_settings();
    if (read && *read) {
      settings_ = std::move(*read);
      settings_note_.succeeded();
    } else {
      const std::string error = read ? std::string("control plane not configured") : read.error();
      if (settings_note_.failed(error)) {
        log::warn(kLogTarget, "control-plane settings unavailable; game capture not armed",
                  {log::field("game_id", id), log::field("error", error)});
      }
    }
  }
  in.settings_ready = settings_ != nullptr;

  const PassPlan plan = core_.pass(in);
  if (plan.register_rules) seams_.watch->watch_game(safety::build_process_rules(catalog->profile));
  if (plan.unregister_rules) seams_.watch->unwatch_game(id);
  switch (plan.capture) {
    case CaptureStep::Supervise:
      seams_.capture->supervise_datapath();
      break;
    case CaptureStep::Arm:
      seams_.capture->start_game_capture(id, *catalog, settings_);
      classes_ = catalog_destination_classes(*catalog);
      log::info(kLogTarget, "game capture armed",
                {log::field("game_id", id), log::field("generation", catalog->generation)});
      break;
    case CaptureStep::Disarm:
      seams_.capture->stop_game_capture(id);
      log::info(kLogTarget, "game capture disarmed", {log::field("game_id", id)});
      [[fallthrough]];
    case CaptureStep::None:
      classes_.reset();
      break;
  }
  record_status(plan.active, switch_on);
}

void RoutingHub::record_status(bool active, bool switch_on) {
  const std::string& id = entry_.id;
  RouteStatusInputs in;
  in.switch_on = switch_on;
  in.active = active;
  in.now_ms = seams_.clock->unix_ms();

  std::lock_guard lock(entry_.mutex);
  const PersistedPrefs& prefs = entry_.state.prefs;
  GameRouters routers;
  if (core_.capture_armed()) routers = seams_.capture->find_game_routers(id);
  if (RoutedGame* primary = routers.session ? routers.session.get() : routers.capture.get()) {
    push_preferences(*primary, prefs, classes_);
    if (routers.session && routers.capture) push_preferences(*routers.capture, prefs, classes_);
  }
  if (core_.capture_armed()) seams_.capture->refresh_game_capture(id, prefs.multi_internet);
  if (routers.capture) in.capture_router = routers.capture->route_report();
  if (routers.session && active && !switch_on) {
    in.sticky_direct_flows = seams_.capture->sticky_direct_flows(routers.pid).value_or(0);
    in.session = routers.session->route_report();
  }
  record_route_status(entry_.state, in);
}

void RoutingHub::end() {
  if (core_.end()) seams_.capture->stop_game_capture(entry_.id);
  classes_.reset();
}

asio::awaitable<void> run_routing_hub(std::shared_ptr<RoutingHub> hub, RouteProfileEntry& entry,
                                      std::chrono::steady_clock::duration period) {
  using asio::experimental::awaitable_operators::operator||;
  ChangeSignal::Subscription changes(entry.changed);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    changes.mark_seen();
    hub->pass();
    // The next tick; ticks missed while a pass or the runtime was late are skipped, never made up.
    const auto now = std::chrono::steady_clock::now();
    while (due <= now) due += period;
    timer.expires_at(due);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || changes.wait());
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) break;
  }
  hub->end();
}

}  // namespace tervik::hub
