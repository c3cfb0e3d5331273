#include "service/routing_hub_subsystem.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/log.hpp"
#include "control/client.hpp"
#include "hub/auto_session.hpp"
#include "hub/capture_sources.hpp"
#include "hub/interface_inventory.hpp"
#include "intercept/callout/wfp_datapath.hpp"
#include "intercept/nft/nft_tproxy_datapath.hpp"
#include "intercept/windivert/windivert_datapath.hpp"
#include "platform/adapter_cache.hpp"
#include "platform/adapter_list_linux.hpp"
#include "platform/network_change_watch.hpp"
#include "platform/sim_divert.hpp"
#include "platform/wfp_v3_wire.hpp"
#include "service/log_target.hpp"
#include "supervision/prewarm_relays.hpp"
#include "supervision/probe_gates.hpp"

namespace tervik::service {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::seconds kCloseWaitMargin{1};

/// The control-plane client of the hub, made once from the first settings that read and build.
struct ControlClient {
  std::mutex mu;
  std::shared_ptr<control::ControlPlaneClient> client;  // guarded by mu
  std::shared_ptr<supervision::RoutePolicyApi> api;     // guarded by mu

  [[nodiscard]] std::pair<std::shared_ptr<control::ControlPlaneClient>, std::shared_ptr<supervision::RoutePolicyApi>>
  get() {
    std::lock_guard lock(mu);
    return {client, api};
  }
};

/// Prewarm starts wait for the control-plane client: before it exists a start is dropped (its lease releases the
/// interface). After it they run in the hub's task group, so that stopping the hub waits for them.
supervision::PrewarmLinksSource client_prewarm_links(std::shared_ptr<ControlClient> client) {
  return [client = std::move(client)]() -> std::optional<supervision::PrewarmLinks> {
    auto [made, api] = client->get();
    if (!made) return std::nullopt;
    return supervision::PrewarmLinks{std::move(api), std::make_shared<supervision::QuicPrewarmRelays>(*made)};
  };
}

class ServiceHubSources final : public hub::HubSources {
 public:
  /// `sockets` carries the relay connections' sockets: the packet road's.
  ServiceHubSources(const Environment& env, asio::any_io_executor sockets, const catalog::CatalogMap& catalogs,
                    std::shared_ptr<safety::SafetyService> safety, std::shared_ptr<ControlClient> client)
      : env_(env),
        sockets_(std::move(sockets)),
        catalogs_(catalogs),
        safety_(std::move(safety)),
        client_(std::move(client)) {}

  bool kill_switch_on(std::string_view game_id) override {
    return safety_ && safety_->active_kill_switch(game_id).has_value();
  }
  std::shared_ptr<const catalog::RegionCatalog> active_catalog(std::string_view game_id) override {
    const auto it = catalogs_.find(game_id);
    return it == catalogs_.end() || !it->second ? nullptr : it->second->get();
  }
  std::expected<hub::SharedSettings, std::string> read_settings() override {
    auto read = control::read_control_plane_settings(env_);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::unexpected(std::string("control plane not configured"));
    auto settings = std::make_shared<const control::ControlPlaneSettings>(**read);
    std::lock_guard lock(client_->mu);
    if (!client_->client) {
      auto made = control::ControlPlaneClient::create(**read, sockets_);
      if (!made) return std::unexpected(std::move(made.error()));
      client_->client = *made;
      auto holder = std::make_shared<hub::RoutePolicyApiHolder>(*made);
      client_->api = std::shared_ptr<supervision::RoutePolicyApi>(holder, &holder->api);
    }
    return settings;
  }

 private:
  const Environment& env_;
  asio::any_io_executor sockets_;
  const catalog::CatalogMap& catalogs_;
  std::shared_ptr<safety::SafetyService> safety_;
  std::shared_ptr<ControlClient> client_;
};

class ServiceRulesWatch final : public hub::GameRulesWatch {
 public:
  explicit ServiceRulesWatch(std::shared_ptr<safety::GameWatch> watch) : watch_(std::move(watch)) {}
  void watch_game(safety::ProcessRuleSet rules) override {
    if (watch_) watch_->watch_game(std::move(rules));
  }
  void unwatch_game(std::string_view game_id) override {
    if (watch_) watch_->unwatch_game(game_id);
  }

 private:
  std::shared_ptr<safety::GameWatch> watch_;
};

}  // namespace

intercept::DatapathBackends capture_backends() {
  intercept::DatapathBackends backends;
  backends.add(intercept::nft_tproxy_datapath_backend());
  backends.add(intercept::wfp_datapath_backend());
  backends.add(intercept::windivert_datapath_backend());
  return backends;
}

SimulatedDrivers install_simulated_drivers(std::string_view choice) {
  SimulatedDrivers out;
  if (choice == intercept::kNftTproxyBackendName) return out;
  // The divert engine's stand-in is part of this platform, as the engine is of the one it imitates; the callout
  // driver is an install of its own, there only when the setting asks for it, so that auto probes find it missing.
  if (!platform::SimDivertEngine::installed())
    platform::SimDivertEngine::install(std::make_shared<platform::SimDivertEngine>());
  if (choice == intercept::kWfpBackendName) {
    out.callout = platform::SimWfpDriver::create();
    out.callout_device = platform::register_device(std::string(platform::wfp_wire::kDevicePath), out.callout);
  }
  return out;
}

struct RoutingHubSubsystem::Parts {
  explicit Parts(asio::any_io_executor executor) : closes(std::make_shared<hub::SessionCloses>(std::move(executor))) {}
  std::shared_ptr<ControlClient> client = std::make_shared<ControlClient>();
  // Closes run apart from the hub tasks: ending those stops the captures, which is what closes the sessions.
  std::shared_ptr<hub::SessionCloses> closes;
  std::shared_ptr<hub::SupervisedCapture> capture;
  std::vector<std::shared_ptr<hub::RoutingHub>> hubs;
  SimulatedDrivers simulated;
  std::shared_ptr<platform::NetworkChangeWatch> network_changes = std::make_shared<platform::NetworkChangeWatch>();
};

RoutingHubSubsystem::RoutingHubSubsystem(ServiceRuntime& runtime, const Environment& env,
                                         const ServiceSwitches& switches,
                                         std::shared_ptr<const CatalogSubsystem> catalogs,
                                         std::shared_ptr<const RouteProfileSubsystem> profiles,
                                         std::shared_ptr<const SafetySubsystem> safety)
    : runtime_(runtime),
      env_(env),
      switches_(switches),
      catalogs_(std::move(catalogs)),
      profiles_(std::move(profiles)),
      safety_(std::move(safety)) {}

RoutingHubSubsystem::~RoutingHubSubsystem() = default;

asio::awaitable<std::expected<void, StartupError>> RoutingHubSubsystem::start() {
  const asio::any_io_executor executor = runtime_.worker_executor();
  auto parts = std::make_shared<Parts>(executor);
  // The adapters are read once per change the rtnetlink watch reports, not once per process or pass.
  auto adapters = std::make_shared<platform::CachedAdapterSystem>(
      std::make_shared<platform::LinuxAdapterSystem>(platform::make_system_net_source()), parts->network_changes);

  intercept::CaptureSupervisorOptions options;
  options.routes = std::make_shared<hub::SystemDefaultRoute>(adapters);
  options.prewarm = std::make_shared<supervision::PrewarmRunner>(executor, client_prewarm_links(parts->client), tasks_,
                                                                 supervision::steady_prewarm_ticker(executor));
  auto probe_gates = std::make_shared<supervision::InterfaceProbeGates>();
  options.probe_gates = probe_gates;
  options.backends = capture_backends();
  options.backend = std::string(switches_.interception_backend);
  parts->simulated = install_simulated_drivers(switches_.interception_backend);
  options.own_pid = static_cast<std::uint32_t>(::getpid());
  // The capture's loop shares the thread that reads the relays' replies: a game's round trip then wakes one thread
  // of ours, which the scheduler keeps on the game's CPU.
  options.datapath_loop = runtime_.packet_executor();
  auto supervisor = std::make_shared<intercept::CaptureSupervisor>(executor, std::make_shared<hub::IndexInterfaces>(),
                                                                   intercept::CaptureConfig{}, std::move(options));
  // Every automatic session gets the same kits: the settings read at start, ICMP, the adapter inventory, and the packet
  // thread for its router.
  auto kits = hub::system_auto_session_kits(profiles_->settings(), adapters, runtime_.blocking(), probe_gates,
                                            runtime_.packet_executor());
  hub::SessionFactoryMaker sessions = [executor, client = parts->client, closes = parts->closes, kits](
                                          const std::string&, const catalog::RegionCatalog&, hub::SharedSettings) {
    auto [made, api] = client->get();
    return std::make_shared<hub::AutoSessionFactory>(executor, api, made, closes, kits);
  };
  parts->capture = std::make_shared<hub::SupervisedCapture>(supervisor, std::move(sessions), adapters);

  hub::HubSeams seams;
  seams.sources = std::make_shared<ServiceHubSources>(env_, runtime_.packet_executor(), catalogs_->catalogs(),
                                                      safety_->service(), parts->client);
  seams.watch = std::make_shared<ServiceRulesWatch>(safety_->game_watch());
  seams.capture = parts->capture;
  const auto& store = profiles_->store();
  for (const std::string& id : store->ids()) {
    hub::RouteProfileEntry* entry = store->find(id);
    if (!entry) continue;
    auto routing_hub = std::make_shared<hub::RoutingHub>(*entry, seams);
    parts->hubs.push_back(routing_hub);
    tasks_->spawn(executor, hub::run_routing_hub(routing_hub, *entry));
  }
  log::info(kLogTarget, "routing hub started", {log::field("profiles", parts->hubs.size())});
  {
    std::lock_guard lock(parts_mu_);
    parts_ = std::move(parts);
  }
  co_return std::expected<void, StartupError>{};
}

std::vector<hub::InterfaceRole> RoutingHubSubsystem::interface_roles() const {
  std::shared_ptr<hub::SupervisedCapture> capture;
  {
    std::lock_guard lock(parts_mu_);
    if (parts_) capture = parts_->capture;
  }
  return capture ? capture->interface_roles_status() : std::vector<hub::InterfaceRole>{};
}

asio::awaitable<void> RoutingHubSubsystem::stop(StopDeadline deadline) {
  co_await tasks_->stop();
  // A close request in flight resumes on the runtime: wait for it. Each ends by itself within the request limit; the
  // margin lets one that started as the wait did end on its own too. The service's stop deadline comes first.
  const auto limit =
      std::min<MonoClock::duration>(control::kRequestTimeLimit + kCloseWaitMargin, deadline - MonoClock::now());
  std::shared_ptr<Parts> parts;
  {
    std::lock_guard lock(parts_mu_);
    parts = parts_;
  }
  if (parts) co_await parts->closes->stop(limit);
  std::lock_guard lock(parts_mu_);
  parts_.reset();
}

}  // namespace tervik::service
