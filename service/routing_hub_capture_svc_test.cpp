// The routing hub in the real tervik-svc program with the Linux capture: a "game" network namespace holds the
// service, a stand-in game installed under the catalog's executable name, and on its loopback the fake control
// plane (which also serves the signed catalog) and the fake safety endpoint; a "server" namespace holds the game
// server and the fake QUIC relay. The catalog's game range holds the server namespace's address, so the game's
// datagrams are the game traffic to route. Needs root; skips with the reason otherwise.
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/sha256.hpp"
#include "intercept/nft/nft_tproxy_backend.hpp"
#include "quic/session_datagram.hpp"
#include "supervision/relay_latency_memory.hpp"
#include "testing/catalog_objects.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_control_plane.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/fake_safety_endpoint.hpp"
#include "testing/game_executable.hpp"
#include "testing/netns.hpp"
#include "testing/nft_capture_pair.hpp"
#include "testing/test_ca.hpp"
#include "testing/thread_state.hpp"
#include "testing/udp_echo.hpp"
#include "testing/udp_game.hpp"
#include "testing/unix_line_client.hpp"
#include "testing/wait.hpp"

namespace tervik::service {
namespace {
namespace fs = std::filesystem;
using tervik::testing::ChildProcess;
using tervik::testing::ControlReply;
using tervik::testing::NetnsPair;
using tervik::testing::UnixLineClient;

constexpr const char* kBearer = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
constexpr std::uint32_t kRelayId = 7;
// Plans handed out, one session id each ("s-1" …); the last repeats, which the test would notice.
constexpr int kPlans = 60;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A text member of a route-profile reply: the profile's own ("mode": "relay_7"), or its effective route's.
std::string field_of(const std::string& reply, const std::string& field, bool effective) {
  const auto at = effective ? reply.find(R"("effective":)") : 0;
  if (at == std::string::npos) return {};
  const std::string key = "\"" + field + "\":\"";
  const auto begin = reply.find(key, at);
  if (begin == std::string::npos) return {};
  const auto text = begin + key.size();
  return reply.substr(text, reply.find('"', text) - text);
}
std::string effective_reason_of(const std::string& reply) {
  return field_of(reply, "reason", true);
}

// The payloads of the game's datagrams the relay carried (flow opens and flow data), as text.
std::set<std::string> relayed_payloads(const testing::FakeQuicRelay& relay) {
  std::set<std::string> out;
  const auto text = [&](ByteSpan p) { out.emplace(reinterpret_cast<const char*>(p.data()), p.size()); };
  for (const Bytes& d : relay.datagrams()) {
    const auto decoded = quic::decode_session_datagram(d);
    if (!decoded) continue;
    if (const auto* f = std::get_if<quic::FlowOpen>(&decoded->message)) text(f->payload);
    if (const auto* f = std::get_if<quic::FlowOpenTagged>(&decoded->message)) text(f->payload);
    if (const auto* f = std::get_if<quic::FlowData>(&decoded->message)) text(f->payload);
  }
  return out;
}

std::string session_id_of(const std::string& body) {
  static const std::regex id(R"re("session_id":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(body, m, id) ? m[1].str() : std::string{};
}

class RoutingHubCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = testing::nft_capture_pair(why);
    if (!pair_) GTEST_SKIP() << why;
    // Sessions start on the default route's interface; nothing is sent to it but the server namespace.
    (void)pair_->game_command(fmt::format("ip route add default via {}", pair_->server_ip_text()));

    pair_->in_server([&] {
      server_ = std::make_unique<testing::SeenServer>(pair_->server_ip());
      testing::FakeQuicRelayOptions options;
      options.bind_address = pair_->server_ip_text();
      options.ip_sans = {pair_->server_ip_text()};
      relay_ = std::make_unique<testing::FakeQuicRelay>(ca_, options);
    });
    pair_->in_game([&] {
      plane_ = std::make_unique<testing::FakeControlPlane>(ca_.issue_loopback_server());
      safety_ = std::make_unique<testing::FakeSafetyEndpoint>();
    });

    std::string tmpl = "/tmp/tvk-hubcap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream(dir_ / name) << text;
      return (dir_ / name).string();
    };
    const auto client = ca_.issue_client();
    env_ = {{"ProgramData", dir_.string()},
            {"TERVIK_IPC_SOCKET", (dir_ / "svc.sock").string()},
            {"SPDLOG_LEVEL", "debug"},
            {"TERVIK_ROUTE_POLICY_V2", "1"},
            {"TERVIK_CONTROL_URL", safety_->url()},
            {"TERVIK_KILLSWITCH_POLL_INTERVAL_MS", "100"},
            {"TERVIK_CATALOG_ORIGIN", plane_->base_url() + "/cat"},
            {"TERVIK_CATALOG_REGION", "BR"},
            {"TERVIK_CATALOG_CACHE", (dir_ / "cache").string()},
            {"TERVIK_CATALOG_CA_FILE", write("catalog-ca.pem", ca_.cert_pem())},
            {"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", signer_.key_hex()},
            {"TERVIK_V2_CONTROL_URL", plane_->base_url()},
            {"TERVIK_V2_CLIENT_CERT_FILE", write("client.pem", client.cert_pem)},
            {"TERVIK_V2_CLIENT_KEY_FILE", write("client.key", client.key_pem)},
            {"TERVIK_V2_RELAY_CA_FILE", write("relay-ca.pem", ca_.cert_pem())},
            {"TERVIK_V2_BEARER_FILE", write("bearer", std::string(kBearer) + "\n")},
            {"TERVIK_V2_CONTROL_CA_FILE", write("control-ca.pem", ca_.cert_pem())}};
    script_plans();
  }
  void TearDown() override {
    client_.reset();
    // Stopped, not killed: a service that stops removes its capture's cgroups (a killed one leaves them to the next
    // start's clean-up).
    if (svc_) {
      svc_->signal(SIGINT);
      (void)svc_->wait();
    }
    svc_.reset();
    game_.reset();
    plane_.reset();
    safety_.reset();
    relay_.reset();
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The plan with session id "s-<n>", valid for `valid_for_ms` from now; `extra` adds members (a leading comma).
  std::string plan_json(int n, std::uint64_t valid_for_ms, const std::string& extra = {}) const {
    const auto ep = relay_->endpoint();
    const std::string endpoint = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    const std::uint64_t now = unix_ms_now();
    return fmt::format(R"({{"session_id":"s-{}","policy_version":4,"inventory_generation":2,)"
                       R"("reason":"best_relay_estimated","primary":{{"role":"primary","ingress":{{"relay_id":{},)"
                       R"("endpoint":"{}","transport":"quic_datagram_v2","node_identity":"{}"}},)"
                       R"("egress_relay_id":21,"grant":"g-{}"}},"session_token":"tok-{}","issued_at_ms":{},)"
                       R"("valid_until_ms":{}{}}})",
                       n, kRelayId, endpoint, relay_->fingerprint(), n, n, now, now + valid_for_ms, extra);
  }

  void script_plans(std::uint64_t valid_for_ms = 3'600'000, const std::string& extra = {}) {
    std::vector<ControlReply> plans;
    for (int n = 1; n <= kPlans; ++n) plans.push_back(ControlReply{200, plan_json(n, valid_for_ms, extra), {}, {}});
    plane_->script("/v3/routing/session", std::move(plans));
    plane_->script_json("/v3/routing/close", R"({"session_id":"closed"})");
  }

  void publish_catalog(std::uint64_t generation) {
    testing::CatalogRange game_range{pair_->server_ip(), 32};
    const Bytes obj = signer_.object(testing::region_object_json(generation, "cs2", "BR", game_range));
    const std::string sha = sha256_hex(obj);
    plane_->script("/cat/cs2/BR/" + sha + ".hvz", ControlReply{200, std::string(obj.begin(), obj.end()), {}, {}});
    plane_->script_json("/cat/cs2/BR/latest.json",
                        fmt::format(R"({{"generation":{},"sha256":"{}"}})", generation, sha));
  }

  // `net_admin` false: the service runs without CAP_NET_ADMIN. `own_sysfs`: the service runs in a mount namespace of
  // its own with sysfs mounted from the game namespace, so that its adapter inventory sees that namespace's
  // interfaces (the test's own /sys shows the host's).
  void start(bool net_admin = true, bool own_sysfs = false) {
    pair_->in_game([&] {
      // The bounding set is per thread and inherited: this namespace thread's children lose the capability.
      if (!net_admin) {
        ASSERT_EQ(::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0), 0);
      }
      if (!own_sysfs) {
        svc_ = std::make_unique<ChildProcess>(TERVIK_SVC_PATH, env_, (dir_ / "svc.txt").string());
        return;
      }
      const std::vector<std::string> args{
          "--mount", "--propagation", "private", "/bin/sh", "-c", R"(/usr/bin/mount -t sysfs sysfs /sys && exec "$0")",
          TERVIK_SVC_PATH};
      svc_ = std::make_unique<ChildProcess>("/usr/bin/unshare", args, env_, (dir_ / "svc.txt").string());
    });
    ASSERT_TRUE(svc_->wait_for_stderr("tervik-svc ready")) << svc_->stderr_text();
    ASSERT_TRUE(svc_->wait_for_stderr("routing hub started")) << svc_->stderr_text();
    token_ = slurp(dir_ / "tervik.token");
    auto c = UnixLineClient::connect((dir_ / "svc.sock").string());
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(*c));
  }

  // The stand-in game, under the catalog's executable name and install folder, sending to the game server.
  void start_game() {
    const auto exe = testing::install_game_executable(TERVIK_UDP_SENDER_PATH, dir_ / "game", "bin/game.exe");
    const std::vector<std::string> args{pair_->server_ip_text(), std::to_string(server_->port()), "50", "6000"};
    pair_->in_game([&] {
      game_ = std::make_unique<ChildProcess>(exe.string(), args, std::map<std::string, std::string>{},
                                             (dir_ / "game.txt").string());
    });
  }

  std::string ask(const std::string& request) {
    EXPECT_TRUE(client_->send(fmt::format(R"({{"token":"{}","request":{}}})", token_, request) + "\n"));
    return client_->read_line().value_or("<closed>");
  }
  std::string route_profile() { return ask(R"({"type":"get_route_profile","profile_id":"cs2"})"); }
  // Waits until the route status reads `mode` (the profile's) or `reason` (its effective route's) `wanted`.
  void status_becomes(const std::string& field, const std::string& wanted) {
    std::string last;
    const bool reached = tervik::testing::eventually(
        [&] {
          last = route_profile();
          return field_of(last, field, field == "reason") == wanted;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(reached) << "wanted " << field << " " << wanted << ", last " << last << "\n" << svc_->stderr_text();
  }
  void logged_times(const std::string& line, std::size_t times) {
    const bool reached = tervik::testing::eventually([&] { return count(svc_->stderr_text(), line) >= times; },
                                                     std::chrono::seconds(60));
    EXPECT_TRUE(reached) << "wanted " << times << " x " << line << "\n" << svc_->stderr_text();
  }

  std::vector<std::string> plan_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : plane_->requests_to("/v3/routing/session")) out.push_back(r.body);
    return out;
  }
  // Close requests per session id.
  std::map<std::string, int> closes() const {
    std::map<std::string, int> out;
    for (const auto& r : plane_->requests_to("/v3/routing/close")) ++out[session_id_of(r.body)];
    return out;
  }
  // Every session id handed out so far, once each ("s-1" … in the order of the plan requests).
  std::map<std::string, int> handed_out() const {
    std::map<std::string, int> out;
    const std::size_t n = plan_bodies().size();
    EXPECT_LT(n, static_cast<std::size_t>(kPlans)) << "more plans than scripted ids";
    for (std::size_t i = 1; i <= n; ++i) out[fmt::format("s-{}", i)] = 1;
    return out;
  }
  // Waits until every session handed out has been closed exactly once.
  void every_session_closed_once(const char* when) {
    std::map<std::string, int> seen;
    const bool reached = tervik::testing::eventually(
        [&] {
          seen = closes();
          return seen == handed_out();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(reached) << when << ": " << plan_bodies().size() << " plans, closes " << ::testing::PrintToString(seen)
                         << "\n"
                         << svc_->stderr_text();
  }

  std::unique_ptr<NetnsPair> pair_;
  testing::TestCa ca_;
  testing::CatalogSigner signer_{5};
  std::unique_ptr<testing::SeenServer> server_;
  std::unique_ptr<testing::FakeQuicRelay> relay_;
  std::unique_ptr<testing::FakeControlPlane> plane_;
  std::unique_ptr<testing::FakeSafetyEndpoint> safety_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> svc_;
  std::unique_ptr<ChildProcess> game_;
  std::string token_;
  std::optional<UnixLineClient> client_;
};

constexpr const char* kArmed = "game capture armed game_id=cs2 generation=1";
constexpr const char* kDisarmed = "game capture disarmed game_id=cs2";

TEST_F(RoutingHubCapture, AGameGetsARelaySessionTheKillSwitchClosesItAndStopClosesEveryOtherSession) {
  publish_catalog(1);
  start();
  ASSERT_TRUE(svc_->wait_for_stderr("catalog installed game_id=cs2 generation=1")) << svc_->stderr_text();
  EXPECT_EQ(effective_reason_of(ask(R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})")),
            "no_game_traffic");
  logged_times(kArmed, 1);

  // The game, started after arming (once the armed session has reached its relay, as a player starts a game after
  // turning routing on), sends its numbered datagrams from its first moment: the service learns of it as it execs
  // and captures it before it can send, so its first datagrams wait for the session and the server (which sees
  // only what arrives directly) counts none of them. (A flow the session cannot carry within its first-packet
  // budget goes direct and stays so: that is the session's fail-open rule, not the capture's.)
  ASSERT_TRUE(tervik::testing::eventually([&] { return relay_->connection_count() >= 1; }, std::chrono::seconds(60)))
      << svc_->stderr_text();
  start_game();
  logged_times("game process captured as it started", 1);
  logged_times("game process routed from its first socket", 1);
  status_becomes("mode", fmt::format("relay_{}", kRelayId));
  logged_times("prewarm first-leg cache updated", 1);
  EXPECT_TRUE(tervik::testing::eventually(
      [&] {
        const auto carried = relayed_payloads(*relay_);
        return carried.contains("datagram 0") && carried.contains("datagram 10");
      },
      std::chrono::seconds(30)))
      << svc_->stderr_text();
  EXPECT_EQ(server_->received(), 0u) << "datagrams that left directly: " << ask(R"({"type":"get_datapath_stats"})");
  // No backend was named: the Linux capture carries the automatic session as it does manual ones.
  EXPECT_NE(svc_->stderr_text().find("capture datapath started backend=nft_tproxy_ipv4"), std::string::npos)
      << svc_->stderr_text();
  // Its loop runs on the packet thread, which reads the relay's replies: a round trip wakes one thread of the service.
  const auto threads = tervik::testing::thread_names(svc_->pid());
  EXPECT_TRUE(threads.contains("hvz-packets")) << fmt::format("{}", fmt::join(threads, " "));
  EXPECT_FALSE(threads.contains("hvz-nft-dp")) << fmt::format("{}", fmt::join(threads, " "));

  // The game's flow goes through its relay: the statistics show it with its counters, and it is no sticky direct
  // flow.
  const std::string game_pid = fmt::format(R"("pid":{},)", game_->pid());
  std::string stats;
  EXPECT_TRUE(tervik::testing::eventually(
      [&] {
        stats = ask(R"({"type":"get_datapath_stats"})");
        return stats.find(game_pid) != std::string::npos && stats.find(R"("overlay_flows":1,)") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << stats;
  EXPECT_EQ(stats.find(R"("capture":null)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("sticky_direct_flows":0,)"), std::string::npos) << stats;
  // Its first datagrams were held for its route, each for less than the hold's bound (none timed out).
  EXPECT_EQ(stats.find(R"("held_packets":0,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("hold_timeouts":0,)"), std::string::npos) << stats;
  EXPECT_EQ(route_profile().find(R"("sticky_direct_flows":1)"), std::string::npos) << route_profile();

  // A kill switch stops the game's session: one close for it, and for every other session planned so far.
  safety_->set_switches({{"cs2", true, "maintenance"}});
  status_becomes("reason", "killswitch");
  logged_times(kDisarmed, 1);
  every_session_closed_once("after the kill switch");

  // Lifted, the hub arms again; the session then planned carries the prewarm's integer median for the relay.
  const std::size_t plans_before = plan_bodies().size();
  safety_->set_switches({});
  logged_times(kArmed, 2);
  // The profile's `mode` keeps the last session's relay while it is idle: the re-armed session is known by its plan.
  EXPECT_TRUE(tervik::testing::eventually([&] { return plan_bodies().size() > plans_before; }, std::chrono::seconds(60)))
      << svc_->stderr_text();
  status_becomes("mode", fmt::format("relay_{}", kRelayId));
  static const std::regex first_leg(R"re("first_legs":\[\{"relay_id":7,"p50_us":([0-9]+),)re");
  const auto bodies = plan_bodies();
  std::smatch median;
  ASSERT_GT(bodies.size(), plans_before);
  EXPECT_TRUE(std::regex_search(bodies[plans_before], median, first_leg)) << bodies[plans_before];

  // Stopping the service closes every session still open, and waits for the close requests (this control plane
  // never finishes its answers now) before the runtime goes.
  plane_->script("/v3/routing/close", ControlReply{200, R"({"session_id":"closed"})", {}, std::size_t{0}});
  svc_->signal(SIGINT);
  EXPECT_EQ(svc_->wait(), 0) << svc_->stderr_text();
  EXPECT_EQ(closes(), handed_out()) << "at stop: " << svc_->stderr_text();
  const std::string log = svc_->stderr_text();
  const auto close_ended = log.find("v3 session close failed");
  EXPECT_NE(close_ended, std::string::npos) << log;
  EXPECT_LT(close_ended, log.find("stopping subsystem subsystem=safety"))
      << "the hub's stop waited for the unanswered close to end: " << log;
}

// Without the Linux capture's capability, auto probes the callout driver, says why it falls back, and runs the
// simulated divert engine; named, the callout driver runs on its simulated device and the status names it.
TEST_F(RoutingHubCapture, AutoWithoutNetAdminFallsBackToTheDivertEngineAndTheCalloutDriverRunsWhenNamed) {
  struct Row {
    std::optional<const char*> setting;
    bool net_admin;
    std::vector<std::string> said;
    const char* status_backend;
  };
  const Row rows[] = {
      {std::nullopt,
       false,
       {"Linux capture unavailable err=insufficient Linux capabilities: required CAP_NET_ADMIN, missing "
        "CAP_NET_ADMIN",
        "WFP Callout v3 unavailable; falling back to WinDivert err=",
        "capture datapath started backend=windivert_flow_correlator"},
       "windivert_flow_correlator"},
      {"wfp", true, {"capture datapath started backend=wfp_v3"}, "wfp_v3"},
  };
  publish_catalog(1);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.setting.value_or("<unset>"));
    if (r.setting) {
      env_["TERVIK_DATAPATH_BACKEND"] = *r.setting;
    } else {
      env_.erase("TERVIK_DATAPATH_BACKEND");
    }
    start(r.net_admin);
    // Fetched by the first run, loaded from its cache by the next.
    logged_times("game_id=cs2 generation=1", 1);
    (void)ask(R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})");
    for (const auto& line : r.said) logged_times(line, 1);
    EXPECT_EQ(count(svc_->stderr_text(), "UDP capture unavailable; retrying"), 0u) << svc_->stderr_text();
    EXPECT_NE(ask(R"({"type":"get_status"})").find(fmt::format(R"("interception_backend":"{}")", r.status_backend)),
              std::string::npos);
    client_.reset();
    svc_->signal(SIGINT);
    EXPECT_EQ(svc_->wait(), 0) << svc_->stderr_text();
    svc_.reset();
  }
}

/// Liveness probes (flag 0) the relay received, and the destination ports of the flows it was asked to open.
struct RelayLog {
  std::size_t liveness = 0;
  std::set<std::uint16_t> flow_ports;
};
RelayLog relay_log(const testing::FakeQuicRelay& relay) {
  RelayLog out;
  for (const Bytes& d : relay.datagrams()) {
    const auto decoded = quic::decode_session_datagram(d);
    if (!decoded) continue;
    if (const auto* p = std::get_if<quic::Probe>(&decoded->message); p && p->flag == 0) ++out.liveness;
    if (const auto* f = std::get_if<quic::FlowOpen>(&decoded->message)) out.flow_ports.insert(f->port);
    if (const auto* f = std::get_if<quic::FlowOpenTagged>(&decoded->message)) out.flow_ports.insert(f->port);
  }
  return out;
}

TEST_F(RoutingHubCapture, AnAutomaticSessionProbesItsRelayNamesItsAdapterAndDestinationsAndKeepsItsMemory) {
  // The game's server on the two ports the CS2 policy tells apart, and a UDP echo as the direct path's target.
  std::unique_ptr<testing::SeenServer> stun, game_port;
  std::unique_ptr<testing::UdpEcho> echo;
  pair_->in_server([&] {
    stun = std::make_unique<testing::SeenServer>(pair_->server_ip(), 3478);
    game_port = std::make_unique<testing::SeenServer>(pair_->server_ip(), 27015);
    echo = std::make_unique<testing::UdpEcho>(boost::asio::ip::make_address_v4(pair_->server_ip_text()));
  });
  // The echo stops itself with a datagram to its own address: only inside its namespace.
  struct InServer {
    testing::NetnsPair& pair;
    std::unique_ptr<testing::UdpEcho>& echo;
    ~InServer() {
      pair.in_server([&] { echo.reset(); });
    }
  } drop_echo{*pair_, echo};

  // What an earlier run remembered for a relay over the game namespace's adapter.
  const fs::path memory = dir_ / "relay-ewma.json";
  supervision::RelayEwmaTable remembered;
  (void)remembered.record_relay_rtt(99, "veth0", 12.5, unix_ms_now());
  ASSERT_TRUE(supervision::save_relay_ewma(remembered, memory, unix_ms_now()));
  env_["TERVIK_RELAY_EWMA_PATH"] = memory.string();

  // Plans valid for 60 s with the echo as probe target: a plan that short is renewed half-way, about 30 s in.
  const std::string target = fmt::format(R"(,"probe_targets":[{{"target":"{}:{}","method":"udp_echo"}}])",
                                         pair_->server_ip_text(), echo->port());
  script_plans(60'000, target);
  std::vector<ControlReply> renewals;
  for (int n = 1; n <= kPlans; ++n) renewals.push_back(ControlReply{200, plan_json(n, 3'600'000, target), {}, {}});
  plane_->script("/v3/routing/renew", std::move(renewals));

  publish_catalog(1);
  start(true, true);
  ASSERT_TRUE(svc_->wait_for_stderr("catalog installed game_id=cs2 generation=1")) << svc_->stderr_text();
  (void)ask(R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})");
  logged_times(kArmed, 1);
  // The session's first plan request names the memory file's first leg for the adapter, or the prewarm's when it
  // measured the relay first. The prewarm's own plan request names none and may reach the control plane first: the
  // session's request is known by the network context its start logs.
  static const std::regex started(R"re(automatic session starting iface=veth0 network_context=([0-9a-f]+) )re");
  std::string first_plan;
  ASSERT_TRUE(tervik::testing::eventually(
      [&] {
        const std::string log = svc_->stderr_text();
        std::smatch context;
        if (!std::regex_search(log, context, started)) return false;
        const std::string tag = fmt::format(R"("network_context":"{}")", context[1].str());
        for (const std::string& body : plan_bodies()) {
          if (body.find(tag) == std::string::npos) continue;
          first_plan = body;
          return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << svc_->stderr_text();
  EXPECT_TRUE(first_plan.find(R"("relay_id":99,"p50_us":12500,)") != std::string::npos ||
              first_plan.find(fmt::format(R"({{"relay_id":{},"p50_us":)", kRelayId)) != std::string::npos)
      << "the memory file's first leg or the prewarm's: " << first_plan;

  // The game sends to both ports from one socket.
  const auto exe = testing::install_game_executable(TERVIK_UDP_SENDER_PATH, dir_ / "game", "bin/game.exe");
  const std::vector<std::string> args{pair_->server_ip_text(), "3478,27015", "50", "6000"};
  pair_->in_game([&] {
    game_ = std::make_unique<ChildProcess>(exe.string(), args, std::map<std::string, std::string>{},
                                           (dir_ / "game.txt").string());
  });
  logged_times("game process routed from its first socket", 1);
  status_becomes("mode", fmt::format("relay_{}", kRelayId));

  // The session's adapter is the game namespace's, and it is listed with its role.
  const std::string adapters = ask(R"({"type":"list_physical_interfaces"})");
  static const std::regex veth0_active(R"re(\{"name":"veth0",[^}]*"active_role":"active"\})re");
  EXPECT_TRUE(std::regex_search(adapters, veth0_active)) << adapters;

  // The relay path is probed; port 27015 is relayed while 3478 leaves direct.
  EXPECT_TRUE(tervik::testing::eventually([&] { return relay_log(*relay_).liveness >= 3; }, std::chrono::seconds(30)))
      << svc_->stderr_text();
  EXPECT_TRUE(tervik::testing::eventually([&] { return relay_log(*relay_).flow_ports.contains(27015); },
                                          std::chrono::seconds(30)));
  EXPECT_TRUE(tervik::testing::eventually([&] { return stun->received() >= 3; }, std::chrono::seconds(30)));
  EXPECT_FALSE(relay_log(*relay_).flow_ports.contains(3478)) << "the CS2 policy sends 3478 direct";
  // Datagrams that came before the session's relay path left direct (fail open); once relayed, none does.
  const std::size_t direct_before = game_port->received();
  const std::size_t relayed_before = relay_->datagrams().size();
  EXPECT_TRUE(relay_->wait_for_datagrams(relayed_before + 20, std::chrono::milliseconds(30'000)));
  EXPECT_EQ(game_port->received(), direct_before) << "27015 reaches the server only through the relay";

  // The route status names the adapter the session runs on.
  std::string profile;
  EXPECT_TRUE(tervik::testing::eventually(
      [&] {
        profile = route_profile();
        return profile.find(R"("primary_interface":"veth0","primary_medium":"ethernet")") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << profile;

  // The game's destination goes into the scheduled renewal.
  const std::string destination = fmt::format(R"("{}:27015")", pair_->server_ip_text());
  std::vector<testing::SeenRequest> renews;
  EXPECT_TRUE(tervik::testing::eventually(
      [&] {
        renews = plane_->requests_to("/v3/routing/renew");
        return !renews.empty() && renews.back().body.find(destination) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << (renews.empty() ? std::string("no renewal") : renews.back().body);
  // With the first legs measured on the relay path since the start.
  if (!renews.empty()) {
    EXPECT_NE(renews.back().body.find(R"({"relay_id":7,"p50_us":)"), std::string::npos) << renews.back().body;
  }

  // After a round of active probing the batch carries the relay's RTT samples and no unavailable relay.
  std::vector<testing::SeenRequest> batches;
  ASSERT_TRUE(tervik::testing::eventually(
      [&] {
        batches = plane_->requests_to("/v3/routing/measure");
        return !batches.empty();
      },
      std::chrono::seconds(60)))
      << svc_->stderr_text();
  const std::string& batch = batches[0].body;
  const auto relay_entry = batch.find(R"("path":{"mode":"relay","relay_id":7})");
  ASSERT_NE(relay_entry, std::string::npos) << batch;
  const std::string relay_samples = batch.substr(relay_entry, batch.find(R"("path":)", relay_entry + 1) - relay_entry);
  EXPECT_NE(relay_samples.find(R"("rtt_us")"), std::string::npos) << batch;
  EXPECT_EQ(relay_samples.find("responder_unavailable"), std::string::npos) << batch;

  // The round end saved the memory: the relay's first leg over veth0 is in it.
  const auto remembers = [&](std::uint32_t relay) {
    const auto saved = supervision::load_relay_ewma(memory, unix_ms_now());
    return saved && saved->lookup_relay_ewma(relay, "veth0", unix_ms_now()) != nullptr;
  };
  EXPECT_TRUE(tervik::testing::eventually([&] { return remembers(kRelayId); }, std::chrono::seconds(30)));
  // The one-minute plan was renewed half-way and the renewal's answer lasts an hour: beside a destination renewal
  // there is nothing more to renew. A plan shorter than the renewal lead once renewed on every supervision pass.
  EXPECT_LE(plane_->requests_to("/v3/routing/renew").size(), 3U) << "renewals at the pace of a storm";
  svc_->signal(SIGINT);
  EXPECT_EQ(svc_->wait(), 0) << svc_->stderr_text();
  EXPECT_TRUE(remembers(kRelayId));
  EXPECT_TRUE(remembers(99));
}

// The direct path probed by ICMP echo through the service's own ICMP kit: the game namespace lets its root group
// open ICMP datagram sockets (the setting belongs to the namespace, which the test removes).
// An automatic session with a second path over another adapter of the namespace: the adapter list names the
// primary's adapter "active" and the second's "hot_standby" while one path carries and the other waits, or "backup"
// when both carry (dual route). The service reads the namespace's own /sys for its adapters.
TEST_F(RoutingHubCapture, TheAdaptersOfAnAutomaticSessionAreListedWithTheirRoles) {
  // A second uplink: a software device is an adapter of its own only while a default route goes through it.
  (void)pair_->game_command(
      "ip link add wan2 type veth peer name wan2b && ip addr add 192.0.2.1/24 dev wan2 && ip link set wan2b up && "
      "ip link set wan2 up && ip route add default via 192.0.2.254 dev wan2 metric 500");
  publish_catalog(1);
  for (const bool dual_route : {false, true}) {
    SCOPED_TRACE(dual_route ? "dual route" : "one path carries");
    env_["TERVIK_CATALOG_CACHE"] = (dir_ / fmt::format("cache-{}", dual_route)).string();
    start(true, true);
    ASSERT_TRUE(svc_->wait_for_stderr("catalog installed game_id=cs2 generation=1")) << svc_->stderr_text();
    (void)ask(fmt::format(R"({{"type":"set_route_preferences","profile_id":"cs2","dual_route":{},)"
                          R"("multi_internet":{{"interface":"wan2"}}}})",
                          dual_route));
    (void)ask(R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})");
    logged_times(kArmed, 1);
    start_game();
    logged_times("game process routed from its first socket", 1);
    const std::regex primary(R"re(\{"name":"veth0",[^}]*"active_role":"active"\})re");
    const std::regex second(
        fmt::format(R"re(\{{"name":"wan2",[^}}]*"active_role":"{}"\}})re", dual_route ? "backup" : "hot_standby"));
    std::string adapters;
    EXPECT_TRUE(tervik::testing::eventually(
        [&] {
          adapters = ask(R"({"type":"list_physical_interfaces"})");
          return std::regex_search(adapters, primary) && std::regex_search(adapters, second);
        },
        std::chrono::seconds(30)))
        << adapters << "\n"
        << svc_->stderr_text();
    client_.reset();
    game_.reset();
    svc_->signal(SIGINT);
    EXPECT_EQ(svc_->wait(), 0) << svc_->stderr_text();
    svc_.reset();
  }
}

TEST_F(RoutingHubCapture, TheDirectPathIsMeasuredByIcmpEcho) {
  ASSERT_EQ(pair_->game_command(R"(sysctl -qw net.ipv4.ping_group_range="0 0" && echo ok)"), "ok\n");
  script_plans(3'600'000,
               fmt::format(R"(,"probe_targets":[{{"target":"{}:0","method":"icmp_echo"}}])", pair_->server_ip_text()));
  publish_catalog(1);
  start();
  ASSERT_TRUE(svc_->wait_for_stderr("catalog installed game_id=cs2 generation=1")) << svc_->stderr_text();
  (void)ask(R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})");
  logged_times(kArmed, 1);
  // A game routed before the armed session has reached its relay (it is captured as it starts) is adopted without a
  // current session, and the direct path is then never probed: a supervision race, left to its own fix. The game
  // starts once the armed session is connected.
  ASSERT_TRUE(tervik::testing::eventually([&] { return relay_->connection_count() >= 1; }, std::chrono::seconds(60)))
      << svc_->stderr_text();
  start_game();
  status_becomes("mode", fmt::format("relay_{}", kRelayId));
  static const std::regex measured(R"re("probe_method":"icmp_echo","direct_p50_ms":[0-9])re");
  std::string profile;
  EXPECT_TRUE(tervik::testing::eventually(
      [&] {
        profile = route_profile();
        return std::regex_search(profile, measured);
      },
      std::chrono::seconds(30)))
      << profile << "\n" << svc_->stderr_text();
}

}  // namespace
}  // namespace tervik::service
