// Automatic sessions built only the way the service builds them: the session factory with its kits (the settings
// read through the settings table, an adapter lookup), against fake QUIC relays on 127.0.0.1 and a scripted control
// plane. The relays log what they receive, so the test sees the probes the supervision sends; the control plane logs
// the plan, renewal and measurement requests. Waits are for events.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>

#include "common/temp_dir_for_test.hpp"
#include "hub/auto_session.hpp"
#include "hub/capture_sources.hpp"
#include "quic/session_datagram.hpp"
#include "supervision/relay_latency_memory.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/kit_relay_entry_source.hpp"
#include "testing/scripted_route_policy.hpp"
#include "testing/udp_echo.hpp"
#include "testing/wait.hpp"

namespace tervik::hub {
namespace {

using namespace std::chrono_literals;
using tervik::testing::eventually;
using tervik::testing::FakeQuicClientKit;
using tervik::testing::FakeQuicRelay;
using tervik::testing::KitRelayEntrySource;
using tervik::testing::ScriptedRoutePolicyApi;
using tervik::testing::TestCa;
using tervik::testing::UdpEcho;

constexpr std::uint32_t kRelay = 7;
constexpr std::uint32_t kStandby = 8;
// The interface capture names: loopback's index, so that the direct probes pinned to it reach the echo; the
// test's adapter inventory gives it an Ethernet adapter's name.
constexpr std::uint32_t kIndex = 1;
constexpr std::uint32_t kLocal = 0x7F000001;
constexpr const char* kAdapter = "enp3s0";

/// Liveness probes (flag 0) a relay received.
std::size_t liveness_probes(const FakeQuicRelay& relay) {
  std::size_t n = 0;
  for (const Bytes& d : relay.datagrams()) {
    const auto decoded = quic::decode_session_datagram(d);
    if (!decoded) continue;
    if (const auto* p = std::get_if<quic::Probe>(&decoded->message); p && p->flag == 0) ++n;
  }
  return n;
}

/// Lets every probe through and counts the interfaces asked.
class CountingGates final : public intercept::ProbeGateMaker {
 public:
  class Gate final : public intercept::ProbeGate {
   public:
    explicit Gate(std::atomic<std::size_t>& asked) : asked_(asked) {}
    bool allow_probe() override {
      asked_.fetch_add(1);
      return true;
    }

   private:
    std::atomic<std::size_t>& asked_;
  };
  std::shared_ptr<intercept::ProbeGate> gate_for_interface(std::uint32_t if_index) override {
    return std::make_shared<Gate>(if_index == kIndex ? asked_on_capture : asked_elsewhere);
  }
  std::atomic<std::size_t> asked_on_capture{0};
  std::atomic<std::size_t> asked_elsewhere{0};
};

/// The datapath's end of one game flow towards `dst`:`port`.
struct GameFlow {
  std::shared_ptr<intercept::ReplyChannel> channel = std::make_shared<intercept::ReplyChannel>(256);
  intercept::FlowKey key;
  GameFlow(intercept::Ipv4Bytes dst, std::uint16_t port) : key{kIndex, {127, 0, 0, 1}, 50000, dst, port} {}
  [[nodiscard]] intercept::ReplyPath path() const {
    return intercept::ReplyPath(
        channel, std::make_shared<intercept::FlowContext>(std::make_shared<intercept::GameCounters>(), key, 0, false));
  }
};

class AutoSessionEndToEnd : public ::testing::Test {
 protected:
  std::shared_ptr<CountingGates> gates = std::make_shared<CountingGates>();
  /// The kits as the service makes them, with the settings read from `env` and an adapter inventory that names
  /// the capture's interface.
  std::shared_ptr<const AutoSessionKits> kits(const MapEnvironment& env) {
    auto k = std::make_shared<AutoSessionKits>(
        *system_auto_session_kits(load_route_profile_settings(env), nullptr, blocking, gates));
    k->find_interface = [](std::uint32_t local_addr, std::uint32_t if_index) {
      supervision::PathInterface p;
      p.local_addr = local_addr;
      p.if_index = if_index;
      if (if_index == kIndex) {
        p.name = kAdapter;
        p.medium = domain::InterfaceMedium::Ethernet;
      }
      return p;
    };
    return k;
  }

  static control::PathPlan path_of(const FakeQuicRelay& r, std::uint32_t relay_id, control::PathRole role) {
    control::PathPlan path;
    const auto ep = r.endpoint();
    path.role = role;
    path.ingress.relay_id = relay_id;
    path.ingress.endpoint = SocketAddress::v4(ep.address().to_v4().to_bytes(), ep.port());
    path.ingress.node_identity = r.fingerprint();
    path.ingress.region = "sa-east";
    path.egress_relay_id = 21;
    path.grant = fmt::format("g-{}", relay_id);
    path.egress_options = {{0, 21}};
    return path;
  }

  /// The relay as primary and the standby relay as standby.
  control::SessionPlan plan(std::string id, std::uint64_t valid_for_ms) const {
    control::SessionPlan p;
    p.session_id = std::move(id);
    p.primary = path_of(relay, kRelay, control::PathRole::primary);
    p.standby = path_of(standby, kStandby, control::PathRole::standby);
    p.valid_until_ms = unix_ms_now() + valid_for_ms;
    p.probe_targets = {{SocketAddress::v4(127, 0, 0, 1, echo.port()), routing::ProbeMethod::udp_echo, std::nullopt}};
    return p;
  }

  intercept::SessionHandle start(AutoSessionFactory& factory) {
    intercept::SessionStartParams params;
    params.id = "0123456789abcdef";
    params.profile_id = "cs2";
    params.interface = {kLocal, kIndex};
    return factory.start_session(params, std::make_unique<IndexHandle>(kIndex), nullptr);
  }

  void stop_closes() {
    std::promise<void> ended;
    boost::asio::co_spawn(kit.io(), closes->stop(5s), [&](const std::exception_ptr&) { ended.set_value(); });
    ended.get_future().wait();
  }

  UdpEcho echo;  // the direct path's probe target
  TestCa ca;
  FakeQuicRelay relay{ca};
  FakeQuicRelay standby{ca};
  FakeQuicClientKit kit{ca};
  std::shared_ptr<KitRelayEntrySource> source = std::make_shared<KitRelayEntrySource>(kit);
  std::shared_ptr<ScriptedRoutePolicyApi> api = std::make_shared<ScriptedRoutePolicyApi>();
  std::shared_ptr<SessionCloses> closes = std::make_shared<SessionCloses>(kit.io().get_executor());
  std::shared_ptr<BlockingExecutor> blocking = std::make_shared<BlockingExecutor>(1);
};

TEST_F(AutoSessionEndToEnd, ProbesRelaysNamesDestinationsAppliesTheGamePolicyAndKeepsTheLatencyMemory) {
  TempDirForTest dir;
  const auto memory = dir.path() / "relay-ewma.json";
  // What an earlier run remembered for a relay on this adapter: the first plan request carries it.
  supervision::RelayEwmaTable remembered;
  (void)remembered.record_relay_rtt(99, kAdapter, 12.5, unix_ms_now());
  ASSERT_TRUE(supervision::save_relay_ewma(remembered, memory, unix_ms_now()));

  // An hour of validity: a renewal within the test can only be a destination renewal.
  api->script_plans({plan("s-1", 3'600'000)});
  api->script_renewals({plan("s-1", 3'600'000), plan("s-1", 3'600'000)});
  const MapEnvironment env{{"TERVIK_RELAY_EWMA_PATH", memory.string()},
                           {"TERVIK_DUAL_ROUTE", "always"},
                           {"TERVIK_STABLE_PROBE_INTERVAL_MS", "1500"}};
  EXPECT_EQ(kits(env)->stable_probe_interval, 1500ms);
  AutoSessionFactory factory(kit.io().get_executor(), api, source, closes, kits(env));
  intercept::SessionHandle session = start(factory);
  auto* automatic = dynamic_cast<AutoSession*>(session.get());
  ASSERT_NE(automatic, nullptr);

  ASSERT_TRUE(eventually([&] { return !api->plan_requests().empty(); }));
  const auto first = api->plan_requests()[0];
  ASSERT_EQ(first.first_legs.size(), 1u) << "the memory file's first leg for this adapter";
  EXPECT_EQ(first.first_legs[0].relay_id, 99u);
  EXPECT_EQ(first.first_legs[0].p50_us, 12'500u);
  EXPECT_EQ(first.interface_id, "1");

  // The relay path is probed from the start: liveness probes reach the relay and their answers come back as the
  // relay's first leg in the route status, which names the adapter the path runs on.
  ASSERT_TRUE(eventually([&] { return automatic->has_current_session(); }));
  ASSERT_TRUE(eventually([&] { return liveness_probes(relay) >= 3; }, 20s));
  ASSERT_TRUE(eventually([&] { return liveness_probes(standby) >= 3; }, 20s)) << "every admitted path is probed";
  EXPECT_GT(gates->asked_on_capture.load() + gates->asked_elsewhere.load(), 0u)
      << "each probe asks its interface's gate first";
  ASSERT_TRUE(eventually(
      [&] {
        const auto s = automatic->route_report();
        return s.diagnostics && !s.diagnostics->relays.empty() && s.diagnostics->relays[0].first_leg_ms;
      },
      20s))
      << "probe answers reach the status";
  const auto diagnostics = *automatic->route_report().diagnostics;
  ASSERT_TRUE(diagnostics.multi_internet);
  EXPECT_EQ(diagnostics.multi_internet->primary_interface, kAdapter);
  EXPECT_EQ(diagnostics.multi_internet->primary_medium, domain::InterfaceMedium::Ethernet);

  // An evaluation tick rebuilds the session's first legs from the liveness answers and publishes them.
  const auto has_leg = [](const std::vector<routing::FirstLegSample>& legs, std::uint32_t relay_id) {
    return std::ranges::find(legs, relay_id, &routing::FirstLegSample::relay_id) != legs.end();
  };
  ASSERT_TRUE(eventually([&] { return has_leg(session->first_legs(), kRelay); }, 30s));
  EXPECT_TRUE(has_leg(session->first_legs(), kStandby));
  EXPECT_FALSE(has_leg(session->first_legs(), 99)) << "the measured list replaced the remembered one";

  // The game's flows, as the datapath opens them: the CS2 policy sends 3478 direct and relays 27015.
  auto sinks = session->flow_sinks();
  GameFlow stun({203, 0, 113, 9}, 3478), game({203, 0, 113, 9}, 27015);
  sinks->note_flow_destination(stun.key);
  sinks->note_flow_destination(game.key);
  auto direct = sinks->open_flow_sink(stun.key, stun.path());
  auto relayed = sinks->open_flow_sink(game.key, game.path());
  ASSERT_TRUE(direct && relayed);
  const Bytes datagram(40, 7);
  EXPECT_FALSE(direct->route_flow_packet(datagram)) << "port 3478 leaves direct";
  EXPECT_TRUE(direct->flow_is_direct());
  const std::size_t before = relay.datagrams().size();
  EXPECT_TRUE(relayed->route_flow_packet(datagram)) << "port 27015 is relayed";
  EXPECT_TRUE(relay.wait_for_datagrams(before + 1, 10'000ms));

  // The game's destination reaches the control plane: its new public /24 asks at once for a destination renewal,
  // which names it.
  ASSERT_TRUE(eventually([&] { return !api->renew_requests().empty(); }));
  const auto renewal = api->renew_requests()[0];
  EXPECT_NE(
      std::find(renewal.destinations.begin(), renewal.destinations.end(), SocketAddress::v4(203, 0, 113, 9, 27015)),
      renewal.destinations.end());
  // It carries the first legs measured on the paths, not the list the session started with.
  EXPECT_TRUE(has_leg(renewal.first_legs, kRelay));
  EXPECT_TRUE(has_leg(renewal.first_legs, kStandby));
  EXPECT_FALSE(has_leg(renewal.first_legs, 99));

  // Game traffic makes the probing active: after its round, the uploaded batch carries the relay's RTT samples.
  for (int i = 0; i < 8; ++i) (void)relayed->route_flow_packet(datagram);
  ASSERT_TRUE(eventually([&] { return !api->measure_uploads().empty(); }, 60s));
  const auto batch = api->measure_uploads()[0].batch;
  std::size_t answered = 0, unavailable = 0;
  for (const auto& path : batch.paths) {
    for (const auto& sample : path.samples) {
      if (sample.rtt_us) ++answered;
      if (sample.status == routing::SampleStatus::responder_unavailable) ++unavailable;
    }
  }
  EXPECT_GT(answered, 0u) << "the relay's RTT samples";
  EXPECT_EQ(unavailable, 0u) << "an answering relay is never booked unavailable";

  // The round end saved the memory: the relay's first leg on this adapter is in the file.
  const auto remembers = [&](std::uint32_t relay_id) {
    const auto saved = supervision::load_relay_ewma(memory, unix_ms_now());
    return saved && saved->lookup_relay_ewma(relay_id, kAdapter, unix_ms_now()) != nullptr;
  };
  ASSERT_TRUE(eventually([&] { return remembers(kRelay); }));
  EXPECT_TRUE(remembers(99)) << "what was loaded is kept";

  // The game moves to a server in another /24: a second destination renewal names it.
  GameFlow moved({198, 51, 100, 7}, 27015);
  sinks->note_flow_destination(moved.key);
  auto moved_sink = sinks->open_flow_sink(moved.key, moved.path());
  ASSERT_TRUE(moved_sink);
  EXPECT_TRUE(moved_sink->route_flow_packet(datagram));
  ASSERT_TRUE(eventually([&] { return api->renew_requests().size() >= 2; }, 30s));
  const auto second = api->renew_requests()[1];
  EXPECT_NE(std::ranges::find(second.destinations, SocketAddress::v4(198, 51, 100, 7, 27015)),
            second.destinations.end());
  moved_sink.reset();

  direct.reset();
  relayed.reset();
  sinks.reset();
  session->close();
  session.reset();
  stop_closes();
}

TEST_F(AutoSessionEndToEnd, ARelayThatStopsAnsweringProbesLosesThePrimaryPlace) {
  testing::FakeQuicRelayOptions mute;
  mute.answer_probes = false;
  FakeQuicRelay silent{ca, mute};
  control::SessionPlan p = plan("s-1", 3'600'000);
  p.primary = path_of(silent, 5, control::PathRole::primary);
  p.standby.reset();
  p.secondary = path_of(relay, kRelay, control::PathRole::secondary);
  api->script_plans({p});
  api->script_renewals({p});
  AutoSessionFactory factory(kit.io().get_executor(), api, source, closes, kits(MapEnvironment{}));
  intercept::SessionHandle session = start(factory);
  auto* automatic = dynamic_cast<AutoSession*>(session.get());
  ASSERT_NE(automatic, nullptr);
  ASSERT_TRUE(eventually([&] { return automatic->route_report().effective.relay_id == 5u; }));

  // A game talking through the session, so that probing is active and the switch rule weighs the paths.
  auto sinks = session->flow_sinks();
  GameFlow game({203, 0, 113, 9}, 27015);
  auto sink = sinks->open_flow_sink(game.key, game.path());
  ASSERT_TRUE(sink);
  const Bytes datagram(40, 7);
  ASSERT_TRUE(eventually(
      [&] {
        (void)sink->route_flow_packet(datagram);
        return automatic->route_report().effective.relay_id == kRelay;
      },
      150s))
      << "the answering relay takes the primary place";

  sink.reset();
  sinks.reset();
  session->close();
  session.reset();
  stop_closes();
}

}  // namespace
}  // namespace tervik::hub
