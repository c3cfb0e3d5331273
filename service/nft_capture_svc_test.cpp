// The real tervik-svc capturing a real process on Linux: a "game" network namespace holds the service and a small
// UDP game, a "server" namespace holds the game server and the fake relay, joined by a veth pair. With a manual
// session on, the game's datagrams reach the server through the relay and the answers come back as if from the
// server; after a stop, and after the service is killed and started again, nothing of the capture remains.
// Needs root; skips with the reason otherwise.
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "common/hex.hpp"
#include "common/secure.hpp"
#include "intercept/nft/nft_tproxy_backend.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_relay.hpp"
#include "testing/netns.hpp"
#include "testing/nft_capture_pair.hpp"
#include "testing/thread_state.hpp"
#include "testing/udp_game.hpp"
#include "testing/unix_line_client.hpp"

namespace tervik::service {
namespace {

namespace fs = std::filesystem;
using tervik::testing::ChildProcess;
using tervik::testing::NetnsPair;
using tervik::testing::UdpGame;
using tervik::testing::UnixLineClient;

// The cgroup folder a service in the namespace `netns` keeps its captures in: the parent folder is the whole
// machine's and other tests' services may hold theirs there at the same time.
fs::path cgroup_folder_of(const std::string& netns) {
  struct stat st {};
  if (::stat(("/run/netns/" + netns).c_str(), &st) != 0) return {};
  const auto mount = intercept::cgroup2_mount();
  if (!mount) return {};
  return *mount / intercept::kCgroupFolder / fmt::format("netns-{}", st.st_ino);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class NftCaptureService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = testing::nft_capture_pair(why);
    if (!pair_) GTEST_SKIP() << why;

    random_bytes(relay_private_.span());
    random_bytes(psk_.span());
    pair_->in_server([&] {
      server_ = std::make_unique<testing::SeenServer>(pair_->server_ip());
      relay_ = std::make_unique<testing::FakeRelay>(relay_private_, psk_,
                                                    boost::asio::ip::make_address(pair_->server_ip_text()));
    });
    relay_->set_forward_data(true);
    pair_->in_game([&] { game_ = std::make_unique<UdpGame>(); });

    std::string tmpl = "/tmp/tvk-nft-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    env_ = {{"ProgramData", dir_.string()},
            {"TERVIK_IPC_SOCKET", (dir_ / "svc.sock").string()},
            {"TERVIK_RELAYS", fmt::format("{}:{}", pair_->server_ip_text(), relay_->udp_endpoint().port())},
            {"SPDLOG_LEVEL", "debug"},
            {"TERVIK_CONTROL_URL", "http://127.0.0.1:1"},  // the kill-switch poller stays on loopback
            {"TERVIK_CATALOG_ORIGIN", "https://127.0.0.1:1/"}};
  }
  void TearDown() override {
    svc_.reset();
    game_.reset();
    relay_.reset();
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  /// Starts the service in the game namespace; without `net_admin` it can never gain CAP_NET_ADMIN.
  void start_service(const std::string& log_name, bool net_admin = true) {
    pair_->in_game([&] {
      // The bounding set is per thread and inherited: this namespace thread's children lose the capability.
      if (!net_admin) {
        ASSERT_EQ(::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0), 0);
      }
      svc_ = std::make_unique<ChildProcess>(TERVIK_SVC_PATH, env_, (dir_ / log_name).string());
    });
    ASSERT_TRUE(svc_->wait_for_stderr("tervik-svc ready")) << svc_->stderr_text();
    token_ = read_file(dir_ / "tervik.token");
    auto c = UnixLineClient::connect((dir_ / "svc.sock").string());
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(*c));
  }

  std::string call(const std::string& request) {
    EXPECT_TRUE(client_->send(fmt::format(R"({{"token":"{}","request":{}}})", token_, request) + "\n"));
    return client_->read_line().value_or("<no reply>");
  }
  std::string start_session(const char* cid, std::uint16_t local_port) {
    return call(fmt::format(R"({{"type":"start_game_session","pid":{},"game_name":"udp-game","connection_id":"{}",)"
                            R"("relay_public_key":"{}","session_psk":"{}","session_token":"t","game_local_port":{}}})",
                            game_->pid(), cid, to_hex(relay_->public_key()), to_hex(psk_.span()), local_port));
  }

  std::optional<testing::GameReply> send(int index, const std::string& text) {
    return game_->exchange(index, pair_->server_ip(), server_->port(), text);
  }
  std::string seen_from_game(std::uint16_t port, const std::string& text) const {
    const auto g = pair_->game_ip();
    return fmt::format("{}.{}.{}.{}:{}|{}", g[0], g[1], g[2], g[3], port, text);
  }
  // What of ours is in the game namespace and in the cgroup tree.
  std::string our_state() const {
    std::string s = pair_->game_command("nft list tables; ip rule show; ip route show table 18518");
    if (const auto folder = cgroup_folder_of(pair_->game()); !folder.empty() && fs::exists(folder))
      s += "cgroup folder\n";
    return s;
  }
  static bool has_ours(const std::string& state) {
    return state.find("halvora_capture") != std::string::npos || state.find("18518") != std::string::npos ||
           state.find("cgroup folder") != std::string::npos;
  }

  std::unique_ptr<NetnsPair> pair_;
  Secret<32> relay_private_;
  Secret<32> psk_;
  std::unique_ptr<testing::SeenServer> server_;
  std::unique_ptr<testing::FakeRelay> relay_;
  std::unique_ptr<UdpGame> game_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> svc_;
  std::string token_;
  std::optional<UnixLineClient> client_;
};

TEST_F(NftCaptureService, AManualSessionCarriesTheGameThroughTheRelayAndLeavesNothingBehind) {
  const auto [a, port_a] = game_->open_socket();
  const auto [b, port_b] = game_->open_socket();
  ASSERT_GE(b, 0);
  start_service("svc1.txt");
  EXPECT_NE(call(R"({"type":"get_status"})").find(R"("interception_backend":"nft_tproxy_ipv4")"), std::string::npos);
  EXPECT_FALSE(has_ours(our_state())) << our_state();

  const std::string started = start_session("2a", port_a);
  ASSERT_NE(started.find("session started"), std::string::npos) << started << svc_->stderr_text();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string text = fmt::format("through-{}", i);
    auto r = send(a, text);
    ASSERT_TRUE(r.has_value()) << svc_->stderr_text();
    EXPECT_EQ(r->from_ip, pair_->server_ip()) << "the answer comes from the server's address";
    EXPECT_EQ(r->from_port, server_->port());
    // The server saw the relay: its address, and not the game's port.
    EXPECT_TRUE(r->text.starts_with(pair_->server_ip_text() + ":")) << r->text;
    EXPECT_TRUE(r->text.ends_with("|" + text)) << r->text;
    EXPECT_NE(r->text, seen_from_game(port_a, text));
  }
  auto other_socket = send(b, "other");
  ASSERT_TRUE(other_socket.has_value());
  EXPECT_EQ(other_socket->text, seen_from_game(port_b, "other")) << "the game's other socket is untouched";
  {
    std::unique_ptr<UdpGame> bystander;
    pair_->in_game([&] { bystander = std::make_unique<UdpGame>(); });
    const auto [o, port_o] = bystander->open_socket();
    auto r = bystander->exchange(o, pair_->server_ip(), server_->port(), "bystander");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, seen_from_game(port_o, "bystander")) << "other processes are untouched";
  }
  const std::string status = call(R"({"type":"get_status"})");
  EXPECT_NE(status.find(R"("interception_backend":"nft_tproxy_ipv4")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("tx_packets":3,)"), std::string::npos) << "the game's datagrams, counted: " << status;
  EXPECT_NE(status.find(R"("rx_packets":3,)"), std::string::npos) << status;
  EXPECT_TRUE(has_ours(our_state()));
  // The capture's loop runs on the packet thread, which reads the relay's replies: a round trip wakes one thread of
  // the service.
  const auto threads = tervik::testing::thread_names(svc_->pid());
  EXPECT_TRUE(threads.contains("hvz-packets")) << fmt::format("{}", fmt::join(threads, " "));
  EXPECT_FALSE(threads.contains("hvz-nft-capture")) << fmt::format("{}", fmt::join(threads, " "));

  const std::string stopped = call(R"({"type":"stop_game_session","connection_id":"2a"})");
  EXPECT_NE(stopped.find("session stopped"), std::string::npos) << stopped;
  EXPECT_FALSE(has_ours(our_state())) << our_state();
  auto direct = send(a, "direct");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->text, seen_from_game(port_a, "direct")) << "direct again after the stop";

  // Killed with a capture running: the kernel removes the table with the service's socket, so the game's next
  // datagram leaves directly, with no restart. The rule and route stay, inert: only the table marks packets.
  ASSERT_NE(start_session("2b", port_a).find("session started"), std::string::npos);
  ASSERT_TRUE(send(a, "before-kill").has_value());
  client_.reset();
  svc_->signal(SIGKILL);
  (void)svc_->wait();
  const std::string after_kill = our_state();
  EXPECT_EQ(after_kill.find("halvora_capture"), std::string::npos) << after_kill;
  auto crashed = send(a, "after-kill");
  ASSERT_TRUE(crashed.has_value()) << after_kill;
  EXPECT_EQ(crashed->text, seen_from_game(port_a, "after-kill")) << "direct at once after the crash";
  EXPECT_TRUE(has_ours(after_kill)) << after_kill;
  start_service("svc2.txt");
  EXPECT_FALSE(has_ours(our_state())) << our_state();
  EXPECT_NE(svc_->stderr_text().find("leftover capture state removed"), std::string::npos) << svc_->stderr_text();
  auto after = send(a, "after-restart");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->text, seen_from_game(port_a, "after-restart")) << "direct again after the restart";
  EXPECT_NE(call(R"({"type":"ping"})").find("pong"), std::string::npos);
}

// Someone takes the game out of the session's cgroup and removes it: the session says so in its log and its event.
TEST_F(NftCaptureService, ASessionWhoseCgroupIsTakenAwaySaysSo) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  start_service("svc.txt");
  const std::string started =
      call(fmt::format(R"({{"type":"start_game_session","pid":{},"game_name":"udp-game","connection_id":"6a",)"
                       R"("relay_public_key":"{}","session_psk":"{}","session_token":"t"}})",
                       game_->pid(), to_hex(relay_->public_key()), to_hex(psk_.span())));
  ASSERT_NE(started.find("session started"), std::string::npos) << started << svc_->stderr_text();
  const auto mount = intercept::cgroup2_mount();
  ASSERT_TRUE(mount.has_value());
  const auto group = intercept::process_cgroup(static_cast<std::uint32_t>(game_->pid()));
  ASSERT_TRUE(group.has_value());
  ASSERT_NE(group->find("/capture-"), std::string::npos) << *group;
  std::ofstream(*mount / "cgroup.procs") << game_->pid();
  ASSERT_TRUE(fs::remove(*mount / fs::path(*group).relative_path()));

  ASSERT_TRUE(svc_->wait_for_stderr("game capture lost part of its hold on the game")) << svc_->stderr_text();
  const std::string log = svc_->stderr_text();
  const auto line = log.substr(log.find("game capture lost part of its hold on the game"));
  EXPECT_NE(line.find("cid=000000000000006a"), std::string::npos) << line;
  EXPECT_NE(line.find(fmt::format("pid={}", game_->pid())), std::string::npos) << line;
  // The session's event is listed by the time the warning is written, with the capture's reason.
  const std::string events = call(R"({"type":"get_security_events"})");
  EXPECT_NE(events.find(fmt::format(R"("event_type":"capture_hold_lost","game_id":"udp-game","game_name":"udp-game",)"
                                    R"("pid":{},"action":"new_sockets_direct","reason":")",
                                    game_->pid())),
            std::string::npos)
      << events;
  const std::string stopped = call(R"({"type":"stop_game_session","connection_id":"6a"})");
  EXPECT_NE(stopped.find("session stopped"), std::string::npos) << stopped;
  EXPECT_FALSE(has_ours(our_state())) << our_state();
}

TEST_F(NftCaptureService, ACaptureThatCannotStartIsTheSessionsErrorAndIpcGoesOn) {
  start_service("svc.txt");
  // A local port the game does not hold.
  const std::string reply = start_session("3a", 9);
  EXPECT_EQ(
      reply.rfind(R"({"type":"error","code":"intercept","message":"interception error: I/O error: game has no)", 0), 0u)
      << reply;
  EXPECT_FALSE(has_ours(our_state())) << our_state();
  // A game server on loopback, which the capture never sees.
  const std::string loopback = call(
      fmt::format(R"({{"type":"start_game_session","pid":{},"game_name":"udp-game","connection_id":"3b",)"
                  R"("relay_public_key":"{}","session_psk":"{}","session_token":"t","game_addr":"127.0.0.1:7777"}})",
                  game_->pid(), to_hex(relay_->public_key()), to_hex(psk_.span())));
  EXPECT_EQ(loopback,
            R"({"type":"error","code":"intercept","message":"interception error: I/O error: game_addr 127.0.0.1:7777 )"
            R"(is a loopback address, which the Linux capture never sees"})");
  EXPECT_FALSE(has_ours(our_state())) << our_state();
  EXPECT_NE(call(R"({"type":"get_status"})").find(R"("sessions":[])"), std::string::npos);
}

TEST_F(NftCaptureService, WithoutNetAdminTheNamedCaptureRefusesSessionsWithTheCapabilityTextAndAutoFallsBack) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  struct Row {
    std::optional<const char*> setting;
    const char* backend;
    const char* session_error;
  };
  const Row rows[] = {
      {"nft_tproxy_ipv4", "nft_tproxy_ipv4",
       R"({"type":"error","code":"intercept","message":"interception error: insufficient Linux capabilities: )"
       R"(required CAP_NET_ADMIN, missing CAP_NET_ADMIN"})"},
      {std::nullopt, "windivert_flow_correlator",
       R"({"type":"error","code":"intercept","message":"interception error: )"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.setting.value_or("<unset>"));
    if (r.setting)
      env_["TERVIK_DATAPATH_BACKEND"] = *r.setting;
    else
      env_.erase("TERVIK_DATAPATH_BACKEND");
    start_service("svc-no-admin.txt", false);
    EXPECT_NE(call(R"({"type":"get_status"})").find(fmt::format(R"("interception_backend":"{}")", r.backend)),
              std::string::npos);
    const std::string reply = start_session("4a", port_a);
    EXPECT_TRUE(reply.starts_with(r.session_error)) << reply;
    EXPECT_NE(call(R"({"type":"ping"})").find("pong"), std::string::npos) << "IPC goes on";
    EXPECT_FALSE(has_ours(our_state())) << our_state();
    client_.reset();
    svc_.reset();
  }
}

// One service's world for the test of two services: its own pair of namespaces, game, server and relay.
struct Site {
  std::unique_ptr<NetnsPair> pair;
  Secret<32> relay_private;
  Secret<32> psk;
  std::unique_ptr<testing::SeenServer> server;
  std::unique_ptr<testing::FakeRelay> relay;
  std::unique_ptr<UdpGame> game;
  int first_socket = -1;
  fs::path dir;
  std::map<std::string, std::string> env;
  std::unique_ptr<ChildProcess> svc;
  std::string token;
  std::optional<UnixLineClient> client;
  int runs = 0;

  ~Site() {
    client.reset();
    svc.reset();
    game.reset();
    relay.reset();
    server.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
  bool make(std::string& why) {
    pair = testing::nft_capture_pair(why);
    if (!pair) return false;
    random_bytes(relay_private.span());
    random_bytes(psk.span());
    pair->in_server([&] {
      server = std::make_unique<testing::SeenServer>(pair->server_ip());
      relay = std::make_unique<testing::FakeRelay>(relay_private, psk,
                                                   boost::asio::ip::make_address(pair->server_ip_text()));
    });
    relay->set_forward_data(true);
    pair->in_game([&] { game = std::make_unique<UdpGame>(); });
    first_socket = game->open_socket().first;
    std::string tmpl = "/tmp/tvk-nft2-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    dir = tmpl;
    env = {{"ProgramData", dir.string()},
           {"TERVIK_IPC_SOCKET", (dir / "svc.sock").string()},
           {"TERVIK_RELAYS", fmt::format("{}:{}", pair->server_ip_text(), relay->udp_endpoint().port())},
           {"TERVIK_CONTROL_URL", "http://127.0.0.1:1"},
           {"TERVIK_CATALOG_ORIGIN", "https://127.0.0.1:1/"}};
    return true;
  }
  void start() {
    client.reset();
    svc.reset();
    pair->in_game([&] {
      svc = std::make_unique<ChildProcess>(TERVIK_SVC_PATH, env, (dir / fmt::format("svc{}.txt", ++runs)).string());
    });
    ASSERT_TRUE(svc->wait_for_stderr("tervik-svc ready")) << svc->stderr_text();
    token = read_file(dir / "tervik.token");
    auto c = UnixLineClient::connect((dir / "svc.sock").string());
    ASSERT_TRUE(c.has_value());
    client.emplace(std::move(*c));
  }
  void end(int sig) {
    client.reset();
    svc->signal(sig);
    (void)svc->wait();
  }
  std::string call(const std::string& request) {
    EXPECT_TRUE(client->send(fmt::format(R"({{"token":"{}","request":{}}})", token, request) + "\n"));
    return client->read_line().value_or("<no reply>");
  }
  // Without a local port: the game's later sockets are captured through its cgroup.
  void start_session(const char* cid) {
    const std::string r =
        call(fmt::format(R"({{"type":"start_game_session","pid":{},"game_name":"udp-game","connection_id":"{}",)"
                         R"("relay_public_key":"{}","session_psk":"{}","session_token":"t"}})",
                         game->pid(), cid, to_hex(relay->public_key()), to_hex(psk.span())));
    ASSERT_NE(r.find("session started"), std::string::npos) << r << svc->stderr_text();
  }
  // Whether a datagram of `socket` reached the server through the relay (true) or directly (false).
  std::optional<bool> through_relay(int socket, const std::string& text) {
    auto r = game->exchange(socket, pair->server_ip(), server->port(), text);
    if (!r) return std::nullopt;
    const auto g = pair->game_ip();
    return !r->text.starts_with(fmt::format("{}.{}.{}.{}:", g[0], g[1], g[2], g[3]));
  }
  // The game's first socket and one it opens now both go through the relay.
  void captured(const std::string& why) {
    SCOPED_TRACE(why);
    const int late = game->open_socket().first;
    EXPECT_EQ(through_relay(first_socket, why), std::optional<bool>(true)) << svc->stderr_text();
    EXPECT_EQ(through_relay(late, why), std::optional<bool>(true)) << svc->stderr_text();
  }
};

// Two services on one machine, each in its own network namespace with a live capture: either one's restart and
// either one's crash leaves the other's capture whole, and a crashed one's game goes direct at once.
TEST(NftCaptureServices, EachSurvivesTheOthersRestartAndCrash) {
  Site a, b;
  std::string why;
  if (!a.make(why) || !b.make(why)) GTEST_SKIP() << why;
  a.start();
  b.start();
  a.start_session("5a");
  b.start_session("5b");
  a.captured("both running");
  b.captured("both running");

  b.end(SIGTERM);
  b.start();
  a.captured("after the other's restart");
  b.start_session("5c");
  b.end(SIGKILL);
  EXPECT_EQ(b.through_relay(b.first_socket, "b crashed"), std::optional<bool>(false)) << "direct at once";
  a.captured("after the other's crash");
  b.start();
  a.captured("after the crashed one's start-up clean-up");
  b.start_session("5d");
  b.captured("started again");

  a.end(SIGKILL);
  EXPECT_EQ(a.through_relay(a.first_socket, "a crashed"), std::optional<bool>(false)) << "direct at once";
  b.captured("after the first one's crash");
  a.start();
  b.captured("after the first one's start-up clean-up");
  a.end(SIGTERM);
  b.end(SIGTERM);
  for (const Site* s : {&a, &b}) {
    const auto folder = cgroup_folder_of(s->pair->game());
    ASSERT_FALSE(folder.empty());
    EXPECT_FALSE(fs::exists(folder)) << "nothing of ours left in the cgroup tree: " << folder;
  }
}

}  // namespace
}  // namespace tervik::service
