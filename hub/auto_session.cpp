#include "hub/auto_session.hpp"

#include "common/log.hpp"
#include "common/with_deadline.hpp"
#include "hub/interface_inventory.hpp"
#include "hub/log_target.hpp"

namespace tervik::hub {
namespace asio = boost::asio;

std::shared_ptr<const AutoSessionKits> system_auto_session_kits(const RouteProfileSettings& settings,
                                                                std::shared_ptr<platform::AdapterSystem> adapters,
                                                                std::shared_ptr<BlockingExecutor> blocking,
                                                                std::shared_ptr<intercept::ProbeGateMaker> probe_gates,
                                                                asio::any_io_executor packets) {
  auto kits = std::make_shared<AutoSessionKits>();
  kits->packets = std::move(packets);
  kits->stable_probe_interval = settings.stable_probe_interval;
  kits->probe_gates = std::move(probe_gates);
  kits->dual_route = settings.defaults.dual_route_mode;
  kits->memory_file = settings.relay_ewma_path;
  kits->icmp = platform::make_system_icmp_echo();
  kits->blocking = std::move(blocking);
  if (adapters) {
    kits->find_interface = [adapters = std::move(adapters)](std::uint32_t local_addr, std::uint32_t if_index) {
      const PathInterface found = find_interface(*adapters, local_addr, if_index);
      supervision::PathInterface out;
      out.name = found.name;
      out.local_addr = local_addr;
      out.if_index = if_index;
      out.medium = found.medium;
      return out;
    };
  }
  return kits;
}

supervision::PathInterface path_interface_of(const intercept::SessionStartParams& params,
                                             const intercept::InterfaceHandle* handle, const InterfaceLookup& lookup) {
  supervision::PathInterface out;
  if (!handle) return out;
  out.if_index = handle->if_index();
  if (out.if_index != 0 && out.if_index == params.interface.if_index) out.local_addr = params.interface.local_addr;
  // The adapter's name and medium label the path's figures, key its latency memory and weigh its switch margins.
  if (lookup && (out.if_index != 0 || out.local_addr != 0)) out = lookup(out.local_addr, out.if_index);
  return out;
}

asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> SessionIdKeepingApi::request_plan(
    routing::SessionRequestV3 request) {
  auto plan = co_await inner_->request_plan(std::move(request));
  if (plan && on_plan_) on_plan_(plan->session_id);
  co_return plan;
}

asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> SessionIdKeepingApi::renew_plan(
    control::RenewRequestV3 request) {
  auto plan = co_await inner_->renew_plan(std::move(request));
  if (plan && on_plan_) on_plan_(plan->session_id);
  co_return plan;
}

asio::awaitable<std::expected<void, control::ControlError>> SessionIdKeepingApi::close_session(std::string id) {
  co_return co_await inner_->close_session(std::move(id));
}

asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> SessionIdKeepingApi::upload_measurement(
    control::MeasureRequestV3 request) {
  co_return co_await inner_->upload_measurement(std::move(request));
}

asio::awaitable<void> SessionIdKeepingApi::sync_table(control::RoutingStateSink& sink, control::RoutingStateSlot& slot,
                                                      std::optional<control::RoutingTableRef> reference) {
  co_await inner_->sync_table(sink, slot, std::move(reference));
}

void SessionCloses::track(const std::shared_ptr<AutoSession>& session) {
  {
    std::lock_guard lock(mu_);
    if (!swept_) {
      std::erase_if(sessions_, [](const auto& s) { return s.expired(); });
      sessions_.push_back(session);
      return;
    }
  }
  session->close();
}

bool SessionCloses::spawn(asio::awaitable<void> close) {
  {
    std::lock_guard lock(mu_);
    if (refusing_) return false;
  }
  return group_.spawn(executor_, std::move(close));
}

std::shared_ptr<void> SessionCloses::start_token() {
  struct Token {
    explicit Token(std::shared_ptr<StartTasks> s) : starts(std::move(s)) { ++starts->alive; }
    ~Token() {
      if (--starts->alive == 0) starts->ended.notify();
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    std::shared_ptr<StartTasks> starts;
  };
  return std::make_shared<Token>(starts_);
}

asio::awaitable<bool> SessionCloses::wait_starts_ended(std::shared_ptr<StartTasks> starts) {
  const auto none_alive = [&starts] { return starts->alive.load() == 0; };
  co_return co_await starts->ended.until(none_alive);
}

asio::awaitable<void> SessionCloses::stop(std::chrono::steady_clock::duration limit) {
  const MonoTime deadline = MonoClock::now() + limit;
  std::vector<std::weak_ptr<AutoSession>> open;
  {
    std::lock_guard lock(mu_);
    swept_ = true;
    open.swap(sessions_);
  }
  // Closed before new closes are refused, so that each of these still posts its request.
  for (const auto& weak : open)
    if (auto session = weak.lock()) session->close();
  {
    std::lock_guard lock(mu_);
    refusing_ = true;
  }
  const bool all_ended = co_await with_deadline(group_.wait_all(), deadline);
  if (!all_ended) log::debug(kLogTarget, "session closes still running at stop", {log::field("closes", running())});
  // Every start task was aborted by its session's close or drop; each ends at its next wait.
  const std::optional<bool> starts_ended = co_await with_deadline(wait_starts_ended(starts_), deadline);
  if (!starts_ended.value_or(false))
    log::warn(kLogTarget, "session start tasks still running at stop", {log::field("tasks", starts_running())});
  co_await group_.stop();
}

AutoSession::AutoSession(asio::any_io_executor executor, std::shared_ptr<supervision::RoutePolicyApi> api,
                         std::shared_ptr<quic::RelayEntrySource> relays, const intercept::SessionStartParams& params,
                         supervision::PathInterface primary, std::optional<supervision::PathInterface> secondary,
                         std::shared_ptr<SessionCloses> closes, std::shared_ptr<const AutoSessionKits> kits)
    : executor_(std::move(executor)),
      relays_(std::move(relays)),
      closes_(std::move(closes)),
      kits_(std::move(kits)),
      first_legs_(params.first_legs) {
  primary_ = primary;
  api_ = std::make_shared<SessionIdKeepingApi>(std::move(api),
                                               [slot = session_id_, label = label_](const std::string& id) {
                                                 slot->set(id);
                                                 std::lock_guard lock(label->mu);
                                                 label->id = id;
                                               });
  // The router's path tasks match probe answers in the table and hand them to the supervisor's queue.
  auto probe_table = std::make_shared<quic::OutstandingProbes>();
  auto probe_results = std::make_shared<supervision::ProbeResultQueue>();
  supervision::RouterSetup setup;
  setup.executor = kits_->packets ? kits_->packets : executor_;
  setup.dual_route = kits_->dual_route;
  setup.probes = probe_table;
  setup.on_probe_result = [probe_results](std::uint32_t path_id, const quic::ProbeResult& result) {
    probe_results->push({path_id, result});
  };
  auto created = supervision::create_session_router(std::move(setup));
  router_ = created.router;
  pacing_ = created.pacing;
  status_ =
      std::make_shared<supervision::SessionStatus>(supervision::simple_route_status("session_starting", unix_ms_now()));
  stop_ = std::make_shared<std::atomic<bool>>(false);

  supervision::SessionServices services;
  services.api = api_.get();
  services.relays = relays_.get();
  services.router = router_;
  services.status = status_;
  services.stop = stop_;
  services.routing = std::make_shared<supervision::RoutingStateSlotHolder>();
  secondary_->update(secondary);
  services.secondary_binding = secondary_;
  services.probing.table = std::move(probe_table);
  services.probing.results = std::move(probe_results);
  services.probing.direct = supervision::DirectProbeKit{kits_->icmp, kits_->blocking};
  services.probing.stable_interval = kits_->stable_probe_interval;
  services.probing.interface_gates = kits_->probe_gates;
  services.destinations = destinations_;
  services.memory_file = kits_->memory_file;
  services.published_first_legs = published_legs_;
  supervision::SessionStartParams start;
  start.profile_id = params.profile_id;
  start.profile_version = params.profile_version;
  start.region = params.region;
  start.network_context = params.id;
  start.primary_interface = primary;
  start.secondary_interface = std::move(secondary);
  start.previous_session_id = params.previous_label;
  start.first_legs = params.first_legs;
  start.supervisor.default_route_addr = params.interface.local_addr;
  start.supervisor.default_route_index = params.interface.if_index;
  // The task holds what it drives, so a session dropped by capture without a close still ends cleanly.
  task_ =
      supervision::TaskHandle::spawn(executor_, [services = std::move(services), start = std::move(start), api = api_,
                                                 relays = relays_, kits = kits_,
                                                 token = closes_->start_token()]() mutable {
        return supervision::run_session_start(std::move(services), std::move(start));
      });
}

AutoSession::~AutoSession() {
  stop_->store(true);
  task_.abort();
}

std::vector<routing::FirstLegSample> AutoSession::first_legs() const {
  auto legs = published_legs_->read();
  return legs.empty() ? first_legs_ : legs;
}

std::optional<std::string> AutoSession::label() const {
  std::lock_guard lock(label_->mu);
  return label_->id;
}

bool AutoSession::has_current_session() const {
  return status_->snapshot().effective.relay_id.has_value();
}

void AutoSession::update_binding(const std::optional<intercept::PathChoice>& choice,
                                 std::unique_ptr<intercept::InterfaceHandle> secondary) {
  (void)choice;  // the primary stays where the session started; only the second path moves
  std::optional<supervision::PathInterface> next;
  if (secondary && secondary->if_index() != 0) {
    next.emplace();
    next->if_index = secondary->if_index();
    if (kits_->find_interface) next = kits_->find_interface(0, next->if_index);
  }
  secondary_->update(std::move(next));
}

void AutoSession::close() {
  if (closed_.exchange(true)) return;
  stop_->store(true);
  supervision::SessionCloseContext context;
  context.session_task = task_;
  context.close_router = [router = router_] { router->close_router_state(); };
  context.session_id = session_id_;
  context.api = api_;
  if (closes_->spawn(supervision::session_close_task(std::move(context)))) return;
  // The service is stopping: the session still ends here, and its control-plane session simply expires.
  task_.abort();
  router_->close_router_state();
  log::debug(kLogTarget, "session close dropped: stopping");
}

std::unique_ptr<intercept::FlowSinkFactory> AutoSession::flow_sinks() {
  // Every flow the datapath sees names its destination: the busiest go into plan and renewal requests, a new
  // public /24 asks for a destination renewal.
  return std::make_unique<supervision::RouterSinkFactory>(
      router_, pacing_, [destinations = destinations_](const intercept::FlowKey& key) {
        destinations->note(key.dst_addr, key.dst_port);
      });
}

void AutoSession::set_destination_classes(std::shared_ptr<const routing::DestinationClassIndex> index) {
  router_->set_class_index(std::move(index));
}

void AutoSession::set_exit_scope(const ipc::ExitScope& scope) {
  if (router_->get_exit_scope() != scope) router_->set_exit_scope(scope);
}

void AutoSession::set_redundancy_mode(domain::MultipathPolicy policy) {
  router_->set_redundancy_mode(policy);
}

supervision::RouteStatus AutoSession::route_report() const {
  return status_->snapshot();
}

std::optional<SessionPaths> AutoSession::session_paths() const {
  return SessionPaths{primary_, secondary_interface(), router_->get_redundancy_mode() == domain::DualRouteMode::Off};
}

intercept::SessionHandle AutoSessionFactory::start_session(const intercept::SessionStartParams& params,
                                                           std::unique_ptr<intercept::InterfaceHandle> primary,
                                                           std::unique_ptr<intercept::InterfaceHandle> secondary) {
  std::optional<supervision::PathInterface> second;
  if (secondary && secondary->if_index() != 0)
    second = path_interface_of(params, secondary.get(), kits_->find_interface);
  auto session = std::make_shared<AutoSession>(executor_, api_, relays_, params,
                                               path_interface_of(params, primary.get(), kits_->find_interface),
                                               std::move(second), closes_, kits_);
  closes_->track(session);
  return session;
}

}  // namespace tervik::hub
