// The field test's capture side: the routing hub's own capture seam (capture supervision with the hub's automatic
// session factory), a control-plane client of its own, and prewarms in a task group this object ends.
#include <unistd.h>

#include "bench/datapath_run.hpp"
#include "bench/field_run.hpp"
#include "bench/per_key_gate.hpp"
#include "common/blocking_executor.hpp"
#include "common/env.hpp"
#include "common/task_group.hpp"
#include "control/client.hpp"
#include "control/settings.hpp"
#include "hub/auto_session.hpp"
#include "hub/capture_sources.hpp"
#include "hub/interface_inventory.hpp"
#include "hub/supervised_capture.hpp"
#include "intercept/datapath_stats.hpp"
#include "intercept/nft/nft_tproxy_datapath.hpp"
#include "platform/adapter_list_linux.hpp"
#include "supervision/first_leg_prewarm.hpp"
#include "supervision/prewarm_relays.hpp"
#include "supervision/route_policy_api.hpp"

namespace tervik::bench {

namespace asio = boost::asio;

namespace {

class ServiceFieldCapture final : public FieldCapture {
 public:
  ServiceFieldCapture(const FieldSettings& settings, asio::any_io_executor executor,
                      std::shared_ptr<const control::ControlPlaneSettings> control,
                      std::shared_ptr<control::ControlPlaneClient> client)
      : profile_id_(settings.profile),
        control_(std::move(control)),
        closes_(std::make_shared<hub::SessionCloses>(executor)) {
    catalog_.region = settings.region;
    catalog_.profile = settings.game_profile;
    auto holder = std::make_shared<hub::RoutePolicyApiHolder>(client);
    std::shared_ptr<supervision::RoutePolicyApi> api(holder, &holder->api);
    auto adapters = std::make_shared<platform::LinuxAdapterSystem>(platform::make_system_net_source());

    intercept::CaptureSupervisorOptions options;
    options.routes = std::make_shared<hub::SystemDefaultRoute>(adapters);
    // Prewarms run in the capture's task group, so releasing the capture waits for a plan request still in flight.
    supervision::PrewarmLinksSource links = [api, client]() -> std::optional<supervision::PrewarmLinks> {
      return supervision::PrewarmLinks{api, std::make_shared<supervision::QuicPrewarmRelays>(*client)};
    };
    options.prewarm = std::make_shared<supervision::PrewarmRunner>(executor, std::move(links), prewarms_,
                                                                   supervision::steady_prewarm_ticker(executor));
    options.probe_gates = std::make_shared<PerKeyGates>();
    options.backends.add(intercept::nft_tproxy_datapath_backend());
    options.backend = bench_backend_choice();
    options.own_pid = static_cast<std::uint32_t>(::getpid());
    supervisor_ = std::make_shared<intercept::CaptureSupervisor>(executor, std::make_shared<hub::IndexInterfaces>(),
                                                                 intercept::CaptureConfig{}, std::move(options));
    // The sessions are the service's: the same kits, from the same settings, the system's ICMP echo and adapters.
    auto kits = hub::system_auto_session_kits(hub::load_route_profile_settings(ProcessEnvironment{}), adapters,
                                              std::make_shared<BlockingExecutor>(1));
    hub::SessionFactoryMaker sessions = [executor, api, client, closes = closes_, kits](
                                            const std::string&, const catalog::RegionCatalog&, hub::SharedSettings) {
      return std::make_shared<hub::AutoSessionFactory>(executor, api, client, closes, kits);
    };
    capture_ = std::make_shared<hub::SupervisedCapture>(supervisor_, std::move(sessions), adapters);
  }

  void start() override { capture_->start_game_capture(profile_id_, catalog_, control_); }
  void supervise() override { capture_->supervise_datapath(); }

  bool armed_ready() override {
    if (!supervisor_->has_datapath()) return false;
    const auto status = supervisor_->game_capture_status(profile_id_);
    return status.armed && status.armed->has_current_session();
  }

  // The game counts once the datapath keeps its statistics too: the routing decision reaches the datapath thread
  // a moment after the registry records it, and a game without statistics would end the measured run at once.
  std::optional<FieldGame> routed_game() override {
    const auto status = supervisor_->game_capture_status(profile_id_);
    if (!status.routed) return std::nullopt;
    const auto stats = supervisor_->datapath_stats();
    if (!stats) return std::nullopt;
    {
      std::lock_guard lock(stats->stats_mutex);
      if (!stats->stats.contains(status.routed->pid)) return std::nullopt;
    }
    return FieldGame{status.routed->pid, status.routed->adopted_armed};
  }

  bool game_plan_ready() override {
    const auto status = supervisor_->game_capture_status(profile_id_);
    return status.routed && status.routed->session && status.routed->session->label().has_value();
  }

  FieldReadings read(std::uint32_t pid) override {
    FieldReadings r;
    if (const auto stats = supervisor_->datapath_stats()) {
      const MonoTime now = MonoClock::now();
      r.game = intercept::snapshot_game_stats(*stats, pid, now);
      r.capture = intercept::fill_capture_stats(*stats, now);
    }
    const auto status = supervisor_->game_capture_status(profile_id_);
    if (status.routed && status.routed->pid == pid) {
      if (const auto session = std::dynamic_pointer_cast<hub::AutoSession>(status.routed->session)) {
        r.router = session->router_counters();
        r.route = session->route_report();
      }
    }
    return r;
  }

  void stop() override { capture_->stop_game_capture(profile_id_); }

  // Stopping capture posted the sessions' closes; a close request in flight resumes on the runtime, so it is
  // waited for (as long as one request may take) before the runtime can go.
  asio::awaitable<void> release() override {
    co_await prewarms_->stop();
    co_await closes_->stop(control::kRequestTimeLimit);
    capture_.reset();
    supervisor_.reset();
  }

 private:
  std::string profile_id_;
  catalog::RegionCatalog catalog_;
  std::shared_ptr<const control::ControlPlaneSettings> control_;
  std::shared_ptr<TaskGroup> prewarms_ = std::make_shared<TaskGroup>();
  std::shared_ptr<hub::SessionCloses> closes_;
  std::shared_ptr<intercept::CaptureSupervisor> supervisor_;
  std::shared_ptr<hub::SupervisedCapture> capture_;
};

}  // namespace

std::expected<std::unique_ptr<FieldCapture>, std::string> service_field_capture(const FieldSettings& settings,
                                                                                asio::any_io_executor executor) {
  auto control = control::build_control_plane_client(settings.control_url, settings.bearer, settings.control_ca_file,
                                                     settings.cert_file, settings.key_file, settings.relay_ca_file);
  if (!control) return std::unexpected(std::move(control.error()));
  auto shared = std::make_shared<const control::ControlPlaneSettings>(*control);
  auto client = control::ControlPlaneClient::create(std::move(*control), executor);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<ServiceFieldCapture>(settings, std::move(executor), std::move(shared), std::move(*client));
}

}  // namespace tervik::bench
