// One automatic session's life with the real drivers and real timers, against fake QUIC relays on 127.0.0.1 and
// a scripted control plane: a failed plan request, the plan admitted with its three paths, the status moving
// from "session_starting" to the relay, the in-band renewal of every grant, the router's failover followed
// twice, and the lost primary given up for a new plan that names the previous session. Waits are for events.
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "common/temp_dir_for_test.hpp"
#include "quic/session_datagram.hpp"
#include "routing/route_policy.hpp"
#include "routing/state.hpp"
#include "supervision/supervisor_driver.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/hand_clock.hpp"
#include "testing/kit_relay_entry_source.hpp"
#include "testing/scripted_route_policy.hpp"
#include "testing/udp_echo.hpp"
#include "testing/wait.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using tervik::testing::eventually;
using tervik::testing::FakeQuicClientKit;
using tervik::testing::FakeQuicRelay;
using tervik::testing::HandClock;
using tervik::testing::KitRelayEntrySource;
using tervik::testing::ScriptedRoutePolicyApi;
using tervik::testing::TestCa;
using tervik::testing::UdpEcho;

control::PathPlan planned(const FakeQuicRelay& relay, std::uint32_t id, std::uint32_t egress, std::string grant) {
  control::PathPlan p;
  const auto ep = relay.endpoint();
  p.ingress.relay_id = id;
  p.ingress.endpoint = SocketAddress::v4(ep.address().to_v4().to_bytes(), ep.port());
  p.ingress.node_identity = relay.fingerprint();
  p.ingress.region = "eu-west";
  p.egress_relay_id = egress;
  p.grant = std::move(grant);
  p.egress_options = {{0, egress}};
  return p;
}

std::vector<std::string> grants_of(const FakeQuicRelay& r) {
  std::vector<std::string> out;
  for (const auto& g : r.grants()) out.push_back(g.grant);
  return out;
}

/// Measurement probes (flag 1) a relay received.
std::size_t measurement_probes(const FakeQuicRelay& relay) {
  std::size_t n = 0;
  for (const Bytes& d : relay.datagrams()) {
    const auto decoded = quic::decode_session_datagram(d);
    if (!decoded) continue;
    if (const auto* p = std::get_if<quic::Probe>(&decoded->message); p && p->flag == 1) ++n;
  }
  return n;
}

/// The entries of a batch that name `path`.
std::vector<routing::PathMeasurement> entries_for(const routing::MeasurementBatchV3& batch,
                                                  const routing::RoutePath& path) {
  std::vector<routing::PathMeasurement> out;
  for (const routing::PathMeasurement& m : batch.paths)
    if (m.path == path) out.push_back(m);
  return out;
}

class SupervisorEndToEnd : public ::testing::Test {
 protected:
  SupervisorEndToEnd() {
    for (int i = 0; i < 4; ++i) relays.push_back(std::make_unique<FakeQuicRelay>(ca));
    RouterSetup setup;
    setup.executor = kit.io().get_executor();
    setup.probes = probe_table;
    setup.on_probe_result = [q = probe_results, n = probe_answers](std::uint32_t path, const quic::ProbeResult& r) {
      q->push({path, r});
      n->fetch_add(1);
    };
    auto created = create_session_router(std::move(setup));
    router = created.router;
    pacing = created.pacing;
  }
  ~SupervisorEndToEnd() override {
    services.stop->store(true);
    if (done.valid()) {
      EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    }
    std::vector<LinkPtr> links;
    for (const SlotIndex i : {SlotIndex::Primary, SlotIndex::Secondary, SlotIndex::Standby})
      if (LinkPtr l = router->slot_link(i)) links.push_back(std::move(l));
    router->close_router_state();
    pacing.reset();
    router.reset();
    // Each path task holds its link until its abort, posted to the kit's thread, has ended it; a task still parked
    // on its link's receive when the kit stops would keep the link, its endpoint and itself alive for good.
    EXPECT_TRUE(eventually(
        [&] { return std::ranges::all_of(links, [](const LinkPtr& l) { return l.use_count() == 1; }); }, 30s))
        << "a path task outlived its router";
  }
  [[nodiscard]] RouteStatus status() const { return services.status->snapshot(); }
  /// Moves the hand clock and has the supervisor's loop look at it at once (`services.clock_moved_for_test`).
  void advance(std::chrono::nanoseconds d) {
    hand_clock.advance(d);
    clock_moved->notify();
  }
  [[nodiscard]] std::optional<std::uint32_t> status_relay() const { return status().effective.relay_id; }

  /// The wiring of one session's services to this fixture.
  void wire(SessionServices& s, ScriptedRoutePolicyApi& control) {
    s.api = &control;
    s.relays = &source;
    s.router = router;
    s.status = std::make_shared<SessionStatus>(simple_route_status("session_starting", unix_ms_now()));
    s.routing = std::make_shared<RoutingStateSlotHolder>();
    s.probing.table = probe_table;
    s.probing.results = probe_results;
  }

  std::shared_ptr<quic::OutstandingProbes> probe_table = std::make_shared<quic::OutstandingProbes>();
  std::shared_ptr<ProbeResultQueue> probe_results = std::make_shared<ProbeResultQueue>();
  std::shared_ptr<std::atomic<int>> probe_answers = std::make_shared<std::atomic<int>>(0);
  TestCa ca;
  FakeQuicClientKit kit{ca};
  KitRelayEntrySource source{kit};
  std::vector<std::unique_ptr<FakeQuicRelay>> relays;
  std::shared_ptr<SessionRouter> router;
  std::shared_ptr<TaskGuard> pacing;
  ScriptedRoutePolicyApi api;
  HandClock hand_clock;  // outlives the session when a test's services read it
  std::shared_ptr<Wakeup> clock_moved = std::make_shared<Wakeup>();
  SessionServices services;
  std::future<void> done;
};

/// Lets the supervision folder's debug events through while it lives.
struct SupervisionDebugLog {
  SupervisionDebugLog() { log::set_filter(*log::Filter::parse("info,tervik_svc::supervision=debug")); }
  ~SupervisionDebugLog() { log::set_filter(log::Filter(log::Level::info)); }
};

TEST_F(SupervisorEndToEnd, PlansAdmitsRenewsFollowsFailoversAndReplansWhenThePrimaryIsLost) {
  SupervisionDebugLog debug;
  log::CaptureSink capture;
  FakeQuicRelay &a = *relays[0], &b = *relays[1], &c = *relays[2], &d = *relays[3];
  control::SessionPlan first;
  first.session_id = "s-1";
  first.session_token = "tok-1";
  first.reason = control::SelectionReason::best_relay;
  first.primary = planned(a, 1, 70, "grant-a");
  first.secondary = planned(b, 2, 70, "grant-b");
  first.secondary->role = control::PathRole::secondary;
  first.standby = planned(c, 3, 80, "grant-c");
  first.standby->role = control::PathRole::standby;
  first.valid_until_ms = unix_ms_now() + 11'000;  // renewal due ten seconds before the end, a second after the start

  control::SessionPlan renewed = first;
  renewed.primary->grant = "grant-a2";
  renewed.secondary->grant = "grant-b2";
  renewed.standby->grant = "grant-c2";
  renewed.valid_until_ms = first.valid_until_ms + 3'600'000;
  renewed.session_token = "tok-2";
  renewed.probe_targets = {{SocketAddress::v4(127, 0, 0, 1, 9), routing::ProbeMethod::udp_echo, std::nullopt}};

  control::SessionPlan second;
  second.session_id = "s-2";
  second.primary = planned(d, 4, 90, "grant-d");
  second.valid_until_ms = unix_ms_now() + 3'600'000;

  api.script_plans({std::unexpected(ScriptedRoutePolicyApi::unreachable()), first, second});
  api.script_renewals({renewed});  // later renewals fail: the control plane went down

  wire(services, api);
  SessionStartParams params;
  params.profile_id = "cs2";
  params.network_context = "0123456789abcdef";
  params.primary_interface = PathInterface{"lo", 0x7F000001, 0, domain::InterfaceMedium::Ethernet};
  params.previous_session_id = "s-0";
  EXPECT_EQ(status().status_text, "session_starting");
  done = boost::asio::co_spawn(kit.io(), run_session_start(services, params), boost::asio::use_future);

  // The failed request shows the control plane's absence for the back-off's 2 s; then the plan's relay.
  ASSERT_TRUE(eventually([&] { return status().status_text == "failsafe_control_unavailable"; }));
  EXPECT_EQ(status().effective.mode, ipc::EffectiveRouteMode::FailsafeDirect);
  ASSERT_TRUE(eventually([&] { return status_relay() == 1u; }));
  const RouteStatus admitted = status();
  EXPECT_EQ(admitted.effective.mode, ipc::EffectiveRouteMode::Idle) << "no game traffic yet";
  EXPECT_EQ(admitted.effective.reason, "no_game_traffic");
  EXPECT_EQ(admitted.status_text, "best_relay");
  ASSERT_EQ(admitted.diagnostics->relays.size(), 3u);
  const auto requests = api.plan_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].previous_session_id, "s-0");
  EXPECT_EQ(requests[1].previous_session_id, "s-0") << "a failed request names no new session";
  EXPECT_EQ(requests[1].capabilities, std::vector<std::string>{"route-policy-v3"});
  EXPECT_EQ(requests[1].interface_id, "0");
  EXPECT_EQ(router->slot_ids(SlotIndex::Secondary), (std::pair<std::uint32_t, std::uint32_t>{2, 70}));
  EXPECT_EQ(router->slot_ids(SlotIndex::Standby), (std::pair<std::uint32_t, std::uint32_t>{3, 80}));

  // The renewal pushes every renewed grant in band and takes the plan over; the route itself did not change.
  ASSERT_TRUE(a.wait_for_grants(2, 10s) && b.wait_for_grants(2, 10s) && c.wait_for_grants(2, 10s));
  EXPECT_EQ(grants_of(a), (std::vector<std::string>{"grant-a", "grant-a2"}));
  EXPECT_EQ(grants_of(b), (std::vector<std::string>{"grant-b", "grant-b2"}));
  EXPECT_EQ(grants_of(c), (std::vector<std::string>{"grant-c", "grant-c2"}));
  EXPECT_EQ(c.grants()[1].request_type, kRoleStandby);
  ASSERT_TRUE(eventually([&] { return status().diagnostics && status().diagnostics->probe_target.has_value(); }));
  EXPECT_EQ(status().effective.since_ms, admitted.effective.since_ms) << "rebuilt, same route: since_ms stays";
  const auto renewal = api.renew_requests().at(0);
  EXPECT_EQ(renewal.session_id, "s-1");
  EXPECT_EQ(renewal.active_primary_relay_id, 1u);
  EXPECT_EQ(renewal.active_egress_relay_id, 70u);
  EXPECT_EQ(renewal.session_token, "tok-1");
  EXPECT_EQ(api.table_syncs().size(), 2u) << "after the plan and after the renewal";

  // The primary's relay goes dark: the router fails over to the secondary and the supervisor follows, asking for
  // an early renewal because no secondary is left.
  a.set_blackhole(true);
  ASSERT_TRUE(eventually([&] { return status_relay() == 2u; }, 20s));
  ASSERT_TRUE(capture.find("promoted backup path in place"));
  EXPECT_EQ(capture.find("promoted backup path in place")->field("role"), "1");
  EXPECT_NE(status().effective.since_ms, 0u);
  ASSERT_TRUE(eventually(api.calls(), [&] { return api.renew_requests().size() >= 2; }));
  EXPECT_EQ(api.renew_requests()[1].active_primary_relay_id, 2u);
  EXPECT_EQ(api.renew_requests()[1].session_token, "tok-2");

  // The new primary's relay goes dark too: the standby takes over.
  b.set_blackhole(true);
  ASSERT_TRUE(eventually([&] { return status_relay() == 3u; }, 20s));
  // The last path closes: nothing is left to follow, so the session is planned anew naming the last session.
  const LinkPtr last = router->slot_link(SlotIndex::Primary);
  ASSERT_TRUE(last);
  quic::close_relay_connection(*last, "test_closed");
  ASSERT_TRUE(eventually([&] { return status_relay() == 4u; }, 20s));
  ASSERT_TRUE(capture.find("v3 session re-plan"));
  EXPECT_EQ(capture.find("v3 session re-plan")->field("outcome"), "primary_lost");
  EXPECT_EQ(api.plan_requests().at(2).previous_session_id, "s-1");
  EXPECT_EQ(grants_of(d), std::vector<std::string>{"grant-d"});
  EXPECT_FALSE(router->slot_ids(SlotIndex::Secondary));

  services.stop->store(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(SupervisorEndToEnd, ARenewalAdmitsTheBackupPathsThePlanNowOffers) {
  FakeQuicRelay &a = *relays[0], &b = *relays[1];
  control::SessionPlan plan;
  plan.session_id = "s-1";
  plan.primary = planned(a, 1, 70, "grant-a");
  plan.valid_until_ms = unix_ms_now() + 11'000;  // renewal due ten seconds before the end, a second after the start
  control::SessionPlan renewed = plan;
  renewed.primary->grant = "grant-a2";
  renewed.secondary = planned(b, 2, 70, "grant-b");
  renewed.secondary->role = control::PathRole::secondary;
  renewed.valid_until_ms = plan.valid_until_ms + 3'600'000;
  api.script_plans({plan});
  api.script_renewals({renewed});
  wire(services, api);
  services.loop_counts_for_test = std::make_shared<SupervisorLoopCounts>();
  services.secondary_binding = std::make_shared<SecondaryBinding>();
  SessionStartParams params;
  params.profile_id = "cs2";
  params.network_context = "0123456789abcdef";
  params.primary_interface = PathInterface{"lo", 0x7F000001, 0, domain::InterfaceMedium::Ethernet};
  done = boost::asio::co_spawn(kit.io(), run_session_start(services, params), boost::asio::use_future);

  ASSERT_TRUE(eventually([&] { return router->slot_ids(SlotIndex::Secondary).has_value(); }, 20s));
  // Idle between its ticks: a few passes per probe tick at most (the tick, the evaluation, the renewal).
  const auto& loop = *services.loop_counts_for_test;
  ASSERT_TRUE(eventually([&] { return loop.probe_ticks.load() >= 20; }, 30s));
  EXPECT_LE(loop.passes.load(), 3 * loop.probe_ticks.load() + 5);
  EXPECT_EQ(router->slot_ids(SlotIndex::Secondary), (std::pair<std::uint32_t, std::uint32_t>{2, 70}));
  ASSERT_EQ(b.grants().size(), 1u);
  EXPECT_EQ(b.grants()[0].grant, "grant-b");
  EXPECT_EQ(b.grants()[0].request_type, kRoleSecondary);
  EXPECT_EQ(grants_of(a), (std::vector<std::string>{"grant-a", "grant-a2"}));
  ASSERT_TRUE(eventually([&] { return status().diagnostics && status().diagnostics->relays.size() == 2; }));

  // A second interface appears: the secondary moves onto it over a new connection, the old one closed.
  const LinkPtr before = router->slot_link(SlotIndex::Secondary);
  ASSERT_TRUE(before);
  services.secondary_binding->update(PathInterface{"lo-second", 0x7F000001, 0, domain::InterfaceMedium::WiFi});
  ASSERT_TRUE(eventually([&] {
    const LinkPtr now = router->slot_link(SlotIndex::Secondary);
    return now && now != before;
  }));
  EXPECT_EQ(b.grants().size(), 2u);
  const auto reason = before->connection->close_reason();
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->text.find("secondary_rebind"), std::string::npos) << reason->text;
}

TEST_F(SupervisorEndToEnd, AScheduledRenewalThatMovesTheUnboundSessionElsewhereReplansIt) {
  SupervisionDebugLog debug;
  log::CaptureSink capture;
  FakeQuicRelay &a = *relays[0], &b = *relays[1];
  control::SessionPlan plan;
  plan.session_id = "s-1";
  plan.primary = planned(a, 1, 70, "grant-a");
  plan.valid_until_ms = unix_ms_now() + 11'000;  // renewal due ten seconds before the end, a second after the start
  control::SessionPlan moved = plan;
  moved.primary = planned(b, 2, 70, "grant-b");
  moved.valid_until_ms = plan.valid_until_ms + 3'600'000;
  control::SessionPlan next = moved;
  next.session_id = "s-2";
  api.script_plans({plan, next});
  api.script_renewals({moved});
  wire(services, api);
  SessionStartParams params;
  params.profile_id = "cs2";
  params.network_context = "0123456789abcdef";
  params.primary_interface = PathInterface{"lo", 0x7F000001, 0, domain::InterfaceMedium::Ethernet};
  done = boost::asio::co_spawn(kit.io(), run_session_start(services, params), boost::asio::use_future);

  ASSERT_TRUE(eventually([&] { return status_relay() == 2u; }, 20s));
  ASSERT_TRUE(capture.find("v3 session re-plan"));
  EXPECT_EQ(capture.find("v3 session re-plan")->field("outcome"), "destination_replan");
  EXPECT_EQ(grants_of(a), std::vector<std::string>{"grant-a"}) << "no grant pushed to the path the plan left";
  EXPECT_EQ(api.plan_requests().at(1).previous_session_id, "s-1");
  ASSERT_EQ(api.renew_requests().size(), 1u);
}

/// A control plane whose every renewal grants one more minute from the moment it is asked.
class MinutePlans final : public RoutePolicyApi {
 public:
  MinutePlans(control::SessionPlan plan, const Clock& clock) : plan_(std::move(plan)), clock_(clock) {}
  [[nodiscard]] std::size_t renewals() const { return renewals_.load(); }

  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3) override {
    control::SessionPlan p = plan_;
    p.valid_until_ms = clock_.unix_ms() + 60'000;
    co_return p;
  }
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3) override {
    renewals_.fetch_add(1);
    control::SessionPlan p = plan_;
    p.valid_until_ms = clock_.unix_ms() + 60'000;
    co_return p;
  }
  boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string) override {
    co_return std::expected<void, control::ControlError>{};
  }
  boost::asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3 request) override {
    control::MeasureAckV3 ack;
    ack.round_id = request.batch.round_id;
    co_return ack;
  }

 private:
  control::SessionPlan plan_;
  const Clock& clock_;
  std::atomic<std::size_t> renewals_{0};
};

TEST_F(SupervisorEndToEnd, OneMinutePlansAreRenewedEveryThirtySecondsNotOnEveryPass) {
  HandClock& clock = hand_clock;
  FakeQuicRelay& a = *relays[0];
  control::SessionPlan plan;
  plan.session_id = "s-1";
  plan.primary = planned(a, 1, 70, "grant-a");
  MinutePlans control(plan, clock);
  wire(services, api);
  services.api = &control;
  services.clock = &clock;
  services.clock_moved_for_test = clock_moved;
  services.loop_counts_for_test = std::make_shared<SupervisorLoopCounts>();
  SessionStartParams params;
  params.profile_id = "cs2";
  params.network_context = "0123456789abcdef";
  params.primary_interface = PathInterface{"lo", 0x7F000001, 0, domain::InterfaceMedium::Ethernet};
  done = boost::asio::co_spawn(kit.io(), run_session_start(services, params), boost::asio::use_future);

  const auto& loop = *services.loop_counts_for_test;
  ASSERT_TRUE(eventually([&] { return loop.probe_ticks.load() > 0; }));
  // One more pass of the loop, on the time as it is: the pass before it has ended.
  const auto next_pass = [&] {
    const std::uint64_t passes = loop.passes.load();
    clock_moved->notify();
    return eventually([&] { return loop.passes.load() > passes; });
  };
  // Each step lets a whole pass of the loop run on the new time (the renewal check comes after the tick).
  const auto step = [&](std::chrono::seconds d) {
    const std::uint64_t ticks = loop.probe_ticks.load();
    advance(d);
    if (!eventually([&] { return loop.probe_ticks.load() > ticks; })) return false;
    return next_pass();
  };
  const auto few_passes = [&] {
    for (int i = 0; i < 4; ++i)
      if (!next_pass()) return false;
    return true;
  };
  ASSERT_TRUE(few_passes());
  EXPECT_EQ(control.renewals(), 0u) << "a fresh one-minute plan is not renewed at once";
  for (int second = 10; second <= 150; second += 10) {
    SCOPED_TRACE(fmt::format("{} s", second));
    ASSERT_TRUE(step(10s));
    EXPECT_EQ(control.renewals(), static_cast<std::size_t>(second / 30));
  }
  ASSERT_TRUE(few_passes());
  EXPECT_EQ(control.renewals(), 5u) << "passes without time passing renew nothing";
  EXPECT_EQ(grants_of(a).size(), 6u) << "the admission and one in-band push per renewal";
  services.stop->store(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(SupervisorEndToEnd, ActiveProbingMeasuresRelayAndDirectPathAndTheNextSessionReadsTheLatencyMemory) {
  TempDirForTest dir;
  UdpEcho echo;
  FakeQuicRelay& a = *relays[0];
  control::SessionPlan plan;
  plan.session_id = "s-1";
  plan.primary = planned(a, 1, 70, "grant-a");
  plan.valid_until_ms = unix_ms_now() + 3'600'000;
  plan.probe_targets = {{SocketAddress::v4(127, 0, 0, 1, echo.port()), routing::ProbeMethod::udp_echo, std::nullopt}};
  api.script_plans({plan});
  wire(services, api);
  services.game_traffic = [] { return true; };  // a game talking through the session: active probing
  services.memory_file = dir.path() / "relay-ewma.json";
  services.destinations = std::make_shared<GameDestinations>();
  services.destinations->note({203, 0, 113, 9}, 27015, 5);
  SessionStartParams params;
  params.profile_id = "cs2";
  params.network_context = "0123456789abcdef";
  params.primary_interface = PathInterface{"lo", 0x7F000001, 0, domain::InterfaceMedium::Ethernet};
  params.supervisor.round_length = 2s;
  params.supervisor.evaluation_interval = 500ms;
  done = boost::asio::co_spawn(kit.io(), run_session_start(services, params), boost::asio::use_future);

  // Measurement probes answered by the relay, liveness probes and direct UDP echoes all reach the status.
  ASSERT_TRUE(eventually(
      [&] {
        const RouteStatus s = status();
        return s.diagnostics && s.diagnostics->direct_p50_ms && !s.diagnostics->relays.empty() &&
               s.diagnostics->relays[0].first_leg_ms && s.diagnostics->relays[0].total_ms;
      },
      30s));
  EXPECT_EQ(status().diagnostics->probe_method, "udp_echo");
  // Every probe of the session carries the one tag drawn for it, and their sequence numbers count from 1.
  std::set<std::uint32_t> tags;
  std::set<std::uint32_t> sequences;
  for (const Bytes& d : a.datagrams()) {
    const auto decoded = quic::decode_session_datagram(d);
    if (!decoded) continue;
    if (const auto* p = std::get_if<quic::Probe>(&decoded->message)) {
      tags.insert(p->probe_tag);
      sequences.insert(p->sequence);
    }
  }
  EXPECT_EQ(tags.size(), 1u);
  ASSERT_FALSE(sequences.empty());
  EXPECT_EQ(*sequences.begin(), 1u);
  // The game's destination is new to the plan: a destination renewal asks about it, naming no primary while no
  // flow is bound.
  ASSERT_TRUE(eventually(api.calls(), [&] { return !api.renew_requests().empty(); }));
  const auto asked = api.renew_requests()[0];
  EXPECT_EQ(asked.destinations, std::vector<SocketAddress>{SocketAddress::v4(203, 0, 113, 9, 27015)});
  EXPECT_FALSE(asked.active_primary_relay_id);
  // The round end saved the memory; the relay's first leg over "lo" is in it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(*services.memory_file); }, 30s));
  services.stop->store(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto saved = load_relay_ewma(*services.memory_file, unix_ms_now());
  ASSERT_TRUE(saved) << saved.error().text;
  ASSERT_TRUE(saved->lookup_relay_ewma(1, "lo", unix_ms_now()));
  router->close_router_state();

  // The next session starts from the file: its first request carries the relay's first leg.
  ScriptedRoutePolicyApi next_api;
  SessionServices next;
  wire(next, next_api);
  next.memory_file = services.memory_file;
  auto next_done = boost::asio::co_spawn(kit.io(), run_session_start(next, params), boost::asio::use_future);
  ASSERT_TRUE(eventually(next_api.calls(), [&] { return !next_api.plan_requests().empty(); }));
  next.stop->store(true);
  ASSERT_EQ(next_done.wait_for(10s), std::future_status::ready);
  const auto legs = next_api.plan_requests().at(0).first_legs;
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0].relay_id, 1u);
  EXPECT_GT(legs[0].p50_us, 0u);
}

TEST_F(SupervisorEndToEnd, EveryThirtySecondsOfActiveProbingUploadsAValidBatchAndTheExploreRelayRotates) {
  HandClock& clock = hand_clock;
  UdpEcho echo;
  FakeQuicRelay &a = *relays[0], &x1 = *relays[1], &x2 = *relays[2];
  control::SessionPlan plan;
  plan.session_id = "s-1";
  plan.primary = planned(a, 1, 70, "grant-a");
  plan.valid_until_ms = clock.unix_ms() + 3'600'000;
  plan.probe_targets = {{SocketAddress::v4(127, 0, 0, 1, echo.port()), routing::ProbeMethod::udp_echo, std::nullopt}};
  plan.explore = {planned(x1, 5, 5, "grant-x1"), planned(x2, 6, 6, "grant-x2")};
  for (control::PathPlan& p : plan.explore) p.role = control::PathRole::explore;
  api.script_plans({plan});
  wire(services, api);
  services.clock = &clock;
  services.clock_moved_for_test = clock_moved;
  services.game_traffic = [] { return true; };  // active probing from the start
  services.loop_counts_for_test = std::make_shared<SupervisorLoopCounts>();
  SessionStartParams params;
  params.profile_id = "cs2";
  params.network_context = "0123456789abcdef";
  params.primary_interface = PathInterface{"lo", 0x7F000001, 0, domain::InterfaceMedium::Ethernet};
  done = boost::asio::co_spawn(kit.io(), run_session_start(services, params), boost::asio::use_future);

  ASSERT_TRUE(eventually([&] { return status_relay() == 1u; }));
  ASSERT_TRUE(x1.wait_for_grants(1, 10s)) << "the first explore relay joins at start-up";
  EXPECT_EQ(x1.grants()[0].request_type, kRoleStandby);
  const auto uploads = [&] { return api.measure_uploads().size(); };
  // Hand time moves a second per probe tick, each tick awaited: the rounds follow monotonic time alone.
  const auto& loop = *services.loop_counts_for_test;
  ASSERT_TRUE(eventually([&] { return loop.probe_ticks.load() > 0; })) << "the first round has begun";
  const auto seconds_of_ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint64_t ticks = loop.probe_ticks.load();
      advance(1s);
      if (!eventually([&] { return loop.probe_ticks.load() > ticks; })) return false;
    }
    return true;
  };

  ASSERT_TRUE(seconds_of_ticks(28));
  // The direct path's echoes come back in real time while the ticks follow the hand clock: the round ends only
  // after one has been taken into the round.
  ASSERT_TRUE(eventually([&] { return loop.direct_samples.load() > 0; }));
  ASSERT_TRUE(seconds_of_ticks(1));
  EXPECT_EQ(uploads(), 0u) << "no upload before 30 s";
  ASSERT_TRUE(seconds_of_ticks(1));
  ASSERT_TRUE(eventually(api.calls(), [&] { return uploads() == 1; }));
  const control::MeasureRequestV3 first = api.measure_uploads()[0];
  EXPECT_EQ(first.session_id, "s-1");
  EXPECT_EQ(routing::validate_measurement_batch(first.batch), routing::kBatchValid);
  std::vector<routing::RoutePath> paths;
  for (const routing::PathMeasurement& m : first.batch.paths) paths.push_back(m.path);
  EXPECT_NE(std::ranges::find(paths, routing::RoutePath::relay(1)), paths.end()) << "the primary's samples";
  EXPECT_NE(std::ranges::find(paths, routing::RoutePath::direct()), paths.end()) << "the direct path's echoes";
  // The explore relay got measurement probes on its own connection; its entry is there once, with samples.
  EXPECT_GT(measurement_probes(x1), 0u);
  const auto explored = entries_for(first.batch, routing::RoutePath::relay(5));
  ASSERT_EQ(explored.size(), 1u);
  EXPECT_FALSE(explored[0].samples.empty());
  EXPECT_TRUE(entries_for(first.batch, routing::RoutePath::relay(6)).empty())
      << "the next explore relay is not yet measured";

  // The round end retired the first explore relay and connected the next in turn.
  ASSERT_TRUE(x2.wait_for_grants(1, 10s));
  EXPECT_EQ(x2.grants()[0].request_type, kRoleStandby);
  EXPECT_EQ(x1.grants().size(), 1u);
  // The next round begins once the connection is made: the loop's next pass shows it.
  const std::uint64_t passes = loop.passes.load();
  ASSERT_TRUE(eventually([&] { return loop.passes.load() > passes; }));

  ASSERT_TRUE(seconds_of_ticks(29));
  EXPECT_EQ(uploads(), 1u) << "one upload per round";
  ASSERT_TRUE(seconds_of_ticks(1));
  ASSERT_TRUE(eventually(api.calls(), [&] { return uploads() == 2; }));
  const control::MeasureRequestV3 second = api.measure_uploads()[1];
  EXPECT_EQ(second.session_id, "s-1");
  EXPECT_EQ(routing::validate_measurement_batch(second.batch), routing::kBatchValid);
  EXPECT_NE(second.batch.round_id, first.batch.round_id);
  // The rotated explore relay is the one measured now; the retired one is gone from the batch.
  const auto rotated = entries_for(second.batch, routing::RoutePath::relay(6));
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_FALSE(rotated[0].samples.empty());
  EXPECT_TRUE(entries_for(second.batch, routing::RoutePath::relay(5)).empty());
  EXPECT_GT(measurement_probes(x2), 0u);

  services.stop->store(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(SupervisorEndToEnd, TheSupervisorsRoundLengthTimesTheUploadsAndEachRoundBeginsWhereTheLastEnded) {
  HandClock& clock = hand_clock;
  UdpEcho echo;
  FakeQuicRelay &a = *relays[0], &x1 = *relays[1];
  control::SessionPlan plan;
  plan.session_id = "s-1";
  plan.primary = planned(a, 1, 70, "grant-a");
  plan.valid_until_ms = clock.unix_ms() + 3'600'000;
  plan.probe_targets = {{SocketAddress::v4(127, 0, 0, 1, echo.port()), routing::ProbeMethod::udp_echo, std::nullopt}};
  plan.explore = {planned(x1, 5, 5, "grant-x1")};
  plan.explore[0].role = control::PathRole::explore;
  api.script_plans({plan});
  wire(services, api);
  services.clock = &clock;
  services.clock_moved_for_test = clock_moved;
  services.game_traffic = [] { return true; };
  services.loop_counts_for_test = std::make_shared<SupervisorLoopCounts>();
  SessionStartParams params;
  params.profile_id = "cs2";
  params.network_context = "0123456789abcdef";
  params.primary_interface = PathInterface{"lo", 0x7F000001, 0, domain::InterfaceMedium::Ethernet};
  params.supervisor.round_length = 10s;
  done = boost::asio::co_spawn(kit.io(), run_session_start(services, params), boost::asio::use_future);

  ASSERT_TRUE(x1.wait_for_grants(1, 10s));
  const auto& loop = *services.loop_counts_for_test;
  ASSERT_TRUE(eventually([&] { return loop.probe_ticks.load() > 0; }));
  const auto seconds_of_ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint64_t ticks = loop.probe_ticks.load();
      advance(1s);
      if (!eventually([&] { return loop.probe_ticks.load() > ticks; })) return false;
    }
    return true;
  };
  const auto uploads = [&] { return api.measure_uploads().size(); };

  ASSERT_TRUE(seconds_of_ticks(9));
  EXPECT_EQ(uploads(), 0u);
  ASSERT_TRUE(seconds_of_ticks(1));
  ASSERT_TRUE(eventually(api.calls(), [&] { return uploads() == 1; }))
      << "the upload follows the supervisor's 10 s round";
  ASSERT_TRUE(x1.wait_for_grants(2, 10s)) << "the explore relay is connected anew";
  const std::uint64_t passes = loop.passes.load();
  ASSERT_TRUE(eventually([&] { return loop.passes.load() > passes; }));
  ASSERT_TRUE(seconds_of_ticks(10));
  ASSERT_TRUE(eventually(api.calls(), [&] { return uploads() == 2; }));

  const auto batches = api.measure_uploads();
  for (const auto& b : batches) {
    EXPECT_EQ(routing::validate_measurement_batch(b.batch), routing::kBatchValid);
    EXPECT_EQ(b.batch.ended_at_ms - b.batch.started_at_ms, 10'000u) << "the batch spans the round it measured";
    // The probes count their offsets from the same start: every sample lies inside the round.
    for (const routing::PathMeasurement& m : b.batch.paths) {
      EXPECT_FALSE(m.samples.empty());
      for (const routing::ProbeSample& sample : m.samples) EXPECT_LE(sample.offset_ms, 10'000u);
    }
    EXPECT_EQ(entries_for(b.batch, routing::RoutePath::relay(5)).size(), 1u);
  }
  EXPECT_EQ(batches[1].batch.started_at_ms, batches[0].batch.ended_at_ms);

  services.stop->store(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

/// The scripted control plane, whose table sync installs a routing state of `table`.
class TableControlPlane final : public RoutePolicyApi {
 public:
  TableControlPlane(ScriptedRoutePolicyApi& script, routing::RoutingTable table)
      : script_(script), state_(routing::build_prefix_classifier(std::move(table), {})) {}
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3 r) override {
    co_return co_await script_.request_plan(std::move(r));
  }
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3 r) override {
    co_return co_await script_.renew_plan(std::move(r));
  }
  boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string id) override {
    co_return co_await script_.close_session(std::move(id));
  }
  boost::asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3 r) override {
    co_return co_await script_.upload_measurement(std::move(r));
  }
  boost::asio::awaitable<void> sync_table(control::RoutingStateSink&, control::RoutingStateSlot& slot,
                                          std::optional<control::RoutingTableRef>) override {
    slot = state_;
    co_return;
  }

 private:
  ScriptedRoutePolicyApi& script_;
  std::shared_ptr<const routing::ActiveRoutingState> state_;
};

TEST_F(SupervisorEndToEnd, AnExploreRelayCloserToThePrimarysEgressJoinsTheFirstLegsOfTheNextRenewal) {
  UdpEcho echo;
  FakeQuicRelay &a = *relays[0], &x = *relays[1];
  control::SessionPlan plan;
  plan.session_id = "s-1";
  plan.primary = planned(a, 1, 70, "grant-a");
  plan.explore = {planned(x, 5, 5, "grant-x")};
  plan.explore[0].role = control::PathRole::explore;
  plan.probe_targets = {{SocketAddress::v4(127, 0, 0, 1, echo.port()), routing::ProbeMethod::udp_echo, std::nullopt}};
  plan.valid_until_ms = unix_ms_now() + 16'000;  // renewed six seconds after the start, ten before the end
  api.script_plans({plan});
  routing::RoutingTable table;
  table.transit = {{5, 70, 1.0f}};
  TableControlPlane control(api, std::move(table));
  wire(services, api);
  services.api = &control;
  services.game_traffic = [] { return true; };
  // No queue of the router's: the explore relay's answers reach the supervisor's own.
  services.probing = {};
  SessionStartParams params;
  params.profile_id = "cs2";
  params.network_context = "0123456789abcdef";
  params.primary_interface = PathInterface{"lo", 0x7F000001, 0, domain::InterfaceMedium::Ethernet};
  params.first_legs = {{unix_ms_now(), 1, 50'000, 8}};  // the primary is 50 ms away; the explore relay is local
  params.supervisor.evaluation_interval = 500ms;
  done = boost::asio::co_spawn(kit.io(), run_session_start(services, params), boost::asio::use_future);

  ASSERT_TRUE(eventually([&] { return !api.renew_requests().empty(); }, 20s));
  const auto legs = api.renew_requests()[0].first_legs;
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0].relay_id, 1u);
  EXPECT_EQ(legs[1].relay_id, 5u);
  EXPECT_EQ(legs[1].samples, 4u);
  EXPECT_LT(legs[1].p50_us, 50'000u);
  EXPECT_EQ(grants_of(a), std::vector<std::string>{"grant-a"}) << "noted for the plan, no switch";
  services.stop->store(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(SupervisorEndToEnd, TheExploreRelayIsChosenWithinTheSessionsExitScope) {
  FakeQuicRelay &a = *relays[0], &x5 = *relays[1], &x6 = *relays[2];
  control::SessionPlan plan;
  plan.session_id = "s-1";
  plan.primary = planned(a, 1, 70, "grant-a");
  plan.explore = {planned(x5, 5, 5, "grant-x5"), planned(x6, 6, 6, "grant-x6")};
  plan.valid_until_ms = unix_ms_now() + 3'600'000;
  api.script_plans({plan});
  routing::RoutingTable table;
  routing::EgressRelayMeta cheap, dear;
  cheap.relay_id = 5;
  cheap.tier_cost_ms = 1;
  dear.relay_id = 6;
  dear.tier_cost_ms = 50;
  table.egress_meta = {{5, cheap}, {6, dear}};  // unscoped, relay 5 ranks first
  TableControlPlane control(api, std::move(table));
  wire(services, api);
  services.api = &control;
  router->set_exit_scope(ipc::ExitScope::fixed_pop(6));
  SessionStartParams params;
  params.profile_id = "cs2";
  params.network_context = "0123456789abcdef";
  params.primary_interface = PathInterface{"lo", 0x7F000001, 0, domain::InterfaceMedium::Ethernet};
  done = boost::asio::co_spawn(kit.io(), run_session_start(services, params), boost::asio::use_future);

  ASSERT_TRUE(x6.wait_for_grants(1, 10s));
  EXPECT_TRUE(x5.grants().empty()) << "the relay outside the scope goes last";
  services.stop->store(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tervik::supervision
