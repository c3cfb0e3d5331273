// Drives the real tervik-svc program: started with a temporary data folder and socket, talked to over the
// socket like any client, stopped with SIGINT.
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "common/hex.hpp"
#include "common/secure.hpp"
#include "common/temp_dir_for_test.hpp"
#include "common/unique_fd.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_safety_endpoint.hpp"
#include "testing/unix_line_client.hpp"
#include "testing/wait.hpp"

namespace tervik::service {
namespace {
namespace fs = std::filesystem;
using tervik::testing::ChildProcess;
using tervik::testing::UnixLineClient;

constexpr const char* kPong = R"({"type":"pong","version":"3.0.1"})";
constexpr const char* kUnauthorized =
    R"({"type":"error","code":"unauthorized","message":"IPC authentication failed: invalid session token"})";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class TervikSvc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/tvk-svc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    socket_ = (dir_ / "svc.sock").string();
    // Nothing leaves the machine: the simulated capture (a test's service must not divert this machine's traffic
    // or clear capture state that a concurrent test holds), the kill-switch poller on the fake endpoint, and the
    // catalog on a closed loopback port (with credentials present the persisted configuration would point it at
    // its public origin).
    env_ = {{"ProgramData", dir_.string()},
            {"TERVIK_IPC_SOCKET", socket_},
            {"SPDLOG_LEVEL", "debug"},
            {"TERVIK_DATAPATH_BACKEND", "windivert"},
            {"TERVIK_CONTROL_URL", safety_.url()},
            {"TERVIK_CATALOG_ORIGIN", "https://127.0.0.1:1/"}};
  }
  void TearDown() override {
    svc_.reset();
    fs::remove_all(dir_);
  }

  // Starts the service and waits until it is ready; the token is then in the file next to the socket.
  void start() {
    svc_ = std::make_unique<ChildProcess>(TERVIK_SVC_PATH, env_, (dir_ / "stderr.txt").string());
    ASSERT_TRUE(svc_->wait_for_stderr("tervik-svc ready")) << svc_->stderr_text();
    token_ = slurp(dir_ / "tervik.token");
    ASSERT_EQ(token_.size(), 64u);
  }

  [[nodiscard]] std::string envelope(const std::string& request, const std::string& token) const {
    return fmt::format(R"({{"token":"{}","request":{}}})", token, request);
  }
  [[nodiscard]] std::string ping() const { return envelope(R"({"type":"ping"})", token_); }

  UnixLineClient connect() {
    auto c = UnixLineClient::connect(socket_);
    EXPECT_TRUE(c.has_value()) << std::strerror(UnixLineClient::last_errno());
    return std::move(*c);
  }

  tervik::testing::FakeSafetyEndpoint safety_;
  fs::path dir_;
  std::string socket_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> svc_;
  std::string token_;
};

TEST_F(TervikSvc, PingWithTheTokenFromTheTokenFile) {
  start();
  auto c = connect();
  ASSERT_TRUE(c.send(ping() + "\n"));
  EXPECT_EQ(c.read_line(), kPong);
  // The connection stays open for more requests.
  ASSERT_TRUE(c.send(envelope(R"({"type":"get_route_capabilities"})", token_) + "\n"));
  EXPECT_EQ(c.read_line(), R"({"type":"route_capabilities","contract_version":2,"automatic_flow_routing":false})");
}

// A CPU sampler tells the service's threads apart by name: each one but the process's own main thread carries an
// "hvz-" name, the runtime's workers and blocking threads included.
TEST_F(TervikSvc, EveryThreadButTheMainOneCarriesAnHvzName) {
  start();
  auto c = connect();
  ASSERT_TRUE(c.send(ping() + "\n"));
  ASSERT_EQ(c.read_line(), kPong);
  const fs::path tasks = fs::path("/proc") / std::to_string(svc_->pid()) / "task";
  std::map<std::string, int> names;
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::string name = slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (task.path().filename() == std::to_string(svc_->pid())) {
      EXPECT_EQ(name, "tervik-svc");
      continue;
    }
    EXPECT_TRUE(name.starts_with("hvz-")) << "thread " << task.path().filename() << " is named " << name;
    ++names[name.substr(0, name.find_last_not_of("0123456789") + 1)];  // "hvz-worker-1" counts as "hvz-worker-"
  }
  EXPECT_EQ(names["hvz-blocking-"], 4);
  EXPECT_GE(names["hvz-worker-"], 1);
  EXPECT_GE(names["hvz-ipc-"], 1);
}

TEST_F(TervikSvc, PersistedConfigurationSitsUnderTheVariablesTheServiceWasStartedWith) {
  // Credentials next to the token file bring the persisted configuration, whose defaults turn automatic
  // routing on; v2.env overrides the defaults and a variable the service was started with overrides both.
  struct Row {
    const char* why;
    std::optional<std::string> started;
    std::string v2_env;
    bool automatic;
  };
  const Row rows[] = {
      {"defaults of the persisted configuration", std::nullopt, "", true},
      {"v2.env over the defaults", std::nullopt, "TERVIK_ROUTE_POLICY_V2=0\n", false},
      {"started variable over v2.env", "1", "TERVIK_ROUTE_POLICY_V2=0\n", true},
  };
  const fs::path v2 = dir_ / "v2";
  fs::create_directories(v2);
  for (const char* name : {"client.pem", "client.key", "client.bearer"}) std::ofstream(v2 / name) << name;
  const auto started_env = env_;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::ofstream(v2 / "v2.env", std::ios::trunc) << r.v2_env;
    env_ = started_env;
    if (r.started) env_["TERVIK_ROUTE_POLICY_V2"] = *r.started;
    start();
    EXPECT_NE(svc_->stderr_text().find("loaded persisted v2.1 multi-game configuration"), std::string::npos);
    auto c = connect();
    ASSERT_TRUE(c.send(envelope(R"({"type":"get_route_capabilities"})", token_) + "\n"));
    EXPECT_EQ(c.read_line(), fmt::format(R"({{"type":"route_capabilities","contract_version":2,)"
                                         R"("automatic_flow_routing":{}}})",
                                         r.automatic));
    svc_->signal(SIGINT);
    EXPECT_EQ(svc_->wait(), 0);
  }
}

TEST_F(TervikSvc, WrongTokenIsRefusedAndTheConnectionCloses) {
  start();
  std::string wrong = token_;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  for (const std::string& token : {wrong, std::string(), token_ + "0"}) {
    SCOPED_TRACE(token);
    auto c = connect();
    ASSERT_TRUE(c.send(envelope(R"({"type":"ping"})", token) + "\n" + ping() + "\n"));
    EXPECT_EQ(c.read_line(), kUnauthorized);
    EXPECT_TRUE(c.closed_by_peer()) << "the line after the refused one is never answered";
  }
  EXPECT_NE(svc_->stderr_text().find("IPC request with invalid token rejected"), std::string::npos);
  EXPECT_EQ(svc_->stderr_text().find(token_), std::string::npos) << "the token never reaches the log";
}

TEST_F(TervikSvc, FrameLimitAndLineEndings) {
  start();
  {
    // 65,536 bytes of content: an envelope padded with blanks inside the JSON text is still one frame.
    std::string line = ping();
    line.insert(line.size() - 1, 65536 - line.size(), ' ');
    ASSERT_EQ(line.size(), 65536u);
    auto c = connect();
    ASSERT_TRUE(c.send(line + "\n"));
    EXPECT_EQ(c.read_line(), kPong);
  }
  {
    auto c = connect();
    ASSERT_TRUE(c.send(std::string(65537, 'x') + "\n"));
    EXPECT_EQ(c.read_line(),
              R"({"type":"error","code":"frame_too_large","message":"IPC frame exceeds the maximum of 65536 bytes"})");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // CRLF like LF; blank lines get no reply; a last line without LF is answered before the end.
    auto c = connect();
    ASSERT_TRUE(c.send(ping() + "\r\n\n   \r\n" + ping()));
    EXPECT_EQ(c.read_line(), kPong);
    c.shutdown_write();
    EXPECT_EQ(c.read_line(), kPong);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(TervikSvc, UnreadableEnvelopesAreRefusedBeforeTheToken) {
  start();
  struct Row {
    const char* why;
    std::string line;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"not JSON", "hello", "invalid_request"},
      {"malformed request with a wrong token", envelope(R"({"type":"nope"})", "wrong-token-wrong-token"),
       "invalid_request"},
      {"token given twice", R"({"token":"a","token":"b","request":{"type":"ping"}})", "invalid_request"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    auto c = connect();
    ASSERT_TRUE(c.send(r.line + "\n"));
    const auto reply = c.read_line();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find(R"("code":")" + r.code + "\""), std::string::npos) << *reply;
    EXPECT_NE(reply->find("invalid IPC request: "), std::string::npos) << *reply;
    EXPECT_TRUE(c.closed_by_peer());
  }
  // Extra members and the positional form are fine.
  auto c = connect();
  ASSERT_TRUE(c.send(fmt::format(R"({{"extra":[1],"request":{{"type":"ping"}},"token":"{}"}})", token_) + "\n"));
  EXPECT_EQ(c.read_line(), kPong);
  ASSERT_TRUE(c.send(fmt::format(R"(["{}",{{"type":"ping"}}])", token_) + "\n"));
  EXPECT_EQ(c.read_line(), kPong);
}

TEST_F(TervikSvc, EveryRequestReachesItsSubsystemAndTheConnectionStaysOpen) {
  env_["TERVIK_DATAPATH_BACKEND"] = "windivert";  // as on a machine where the Linux capture cannot run
  start();
  auto c = connect();
  // The safety service is wired: no kill switch has stopped anything yet.
  ASSERT_TRUE(c.send(envelope(R"({"type":"get_security_events"})", token_) + "\n"));
  EXPECT_EQ(c.read_line(), R"({"type":"security_events","events":[]})");
  // The engine is wired: stopping an unknown session is its error, not "unsupported".
  ASSERT_TRUE(c.send(envelope(R"({"type":"stop_game_session","connection_id":"1f"})", token_) + "\n"));
  EXPECT_EQ(c.read_line(),
            R"({"type":"error","code":"session_not_found","message":"session 000000000000001f not found"})");
  ASSERT_TRUE(c.send(envelope(R"({"type":"get_status"})", token_) + "\n"));
  const auto status = c.read_line();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with(
      R"({"type":"status","version":"3.0.1","interception_backend":"windivert_flow_correlator","sessions":[],)"
      R"("client_public_key":")"))
      << *status;
  ASSERT_TRUE(c.send(envelope(R"({"type":"get_datapath_stats"})", token_) + "\n"));
  EXPECT_EQ(c.read_line(), R"({"type":"datapath_stats","sessions":[],"capture":null})") << "no datapath runs yet";
  // A start whose keys are malformed gets the reader's error before the missing engine matters.
  ASSERT_TRUE(c.send(envelope(R"({"type":"start_game_session","pid":1,"game_name":"g","connection_id":"1",)"
                              R"("relay_public_key":"abcdef0123","session_psk":"00"})",
                              token_) +
                     "\n"));
  EXPECT_EQ(
      c.read_line(),
      R"({"type":"error","code":"invalid_request","message":"invalid IPC request: expected 64 hex characters, got 10"})");
  ASSERT_TRUE(c.send(ping() + "\n"));
  EXPECT_EQ(c.read_line(), kPong);
}

TEST_F(TervikSvc, TwoClientsAtOnceAreBothServed) {
  start();
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a.send(ping().substr(0, 10)));  // a is mid-line while b is served
  ASSERT_TRUE(b.send(ping() + "\n"));
  EXPECT_EQ(b.read_line(), kPong);
  ASSERT_TRUE(a.send(ping().substr(10) + "\n"));
  EXPECT_EQ(a.read_line(), kPong);
}

TEST_F(TervikSvc, SigintStopsInOrderWithExitZero) {
  start();
  auto c = connect();  // a connected client does not hold up the stop
  ASSERT_TRUE(c.send(ping() + "\n"));
  EXPECT_EQ(c.read_line(), kPong);
  svc_->signal(SIGINT);
  EXPECT_EQ(svc_->wait(), 0);
  const std::string log = svc_->stderr_text();
  const auto at = [&](const char* m) { return log.find(m); };
  EXPECT_LT(at("received Ctrl-C"), at("IPC server stopped"));
  EXPECT_LT(at("IPC server stopped"), at("all acceleration sessions stopped stopped=0"));
  EXPECT_LT(at("all acceleration sessions stopped"), at("tervik-svc stopped"));
  EXPECT_EQ(log.find("Error: "), std::string::npos);
  EXPECT_FALSE(fs::exists(socket_)) << "the socket file goes with the service";
  EXPECT_FALSE(fs::exists(socket_ + ".lock")) << "and so does its lock file";
  EXPECT_TRUE(c.closed_by_peer());
}

// Started by systemd as a Type=notify unit: "systemctl start" returns once READY=1 arrives, which is sent when the
// socket already answers; STOPPING=1 says the stop has begun.
TEST_F(TervikSvc, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  const std::string notify = (dir_ / "notify").string();
  const UniqueFd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, notify.c_str(), notify.size() + 1);
  ASSERT_EQ(::bind(manager.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  const timeval hang_guard{30, 0};
  ASSERT_EQ(::setsockopt(manager.get(), SOL_SOCKET, SO_RCVTIMEO, &hang_guard, sizeof hang_guard), 0);
  const auto next_state = [&] {
    std::array<char, 256> buf{};
    const ssize_t n = ::recv(manager.get(), buf.data(), buf.size(), 0);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string("(none)");
  };

  env_["NOTIFY_SOCKET"] = notify;
  start();
  EXPECT_EQ(next_state(), "READY=1");
  auto c = connect();
  ASSERT_TRUE(c.send(ping() + "\n"));
  EXPECT_EQ(c.read_line(), kPong);
  svc_->signal(SIGTERM);
  EXPECT_EQ(next_state(), "STOPPING=1");
  EXPECT_EQ(svc_->wait(), 0);
  EXPECT_EQ(svc_->stderr_text().find("service manager notification failed"), std::string::npos);
}

// A manual session with the default relay from TERVIK_RELAYS: started, listed, stopped over the socket; and
// a second one stopped by SIGINT with the rest of the service.
TEST_F(TervikSvc, ManualSessionOnTheDefaultRelayStartsListsAndStops) {
  Secret<32> relay_private;
  Secret<32> psk;
  random_bytes(relay_private.span());
  random_bytes(psk.span());
  tervik::testing::FakeRelay relay(relay_private, psk);
  env_["TERVIK_RELAYS"] = fmt::format("127.0.0.1:{}", relay.udp_endpoint().port());
  env_["TERVIK_GAME_CAPTURE"] = "none";  // no divert engine in this process: sessions carry no game traffic
  start();
  auto c = connect();
  const auto start_request = [&](const char* cid, int pid) {
    return envelope(fmt::format(R"({{"type":"start_game_session","pid":{},"game_name":"cs2","connection_id":"{}",)"
                                R"("relay_public_key":"{}","session_psk":"{}","session_token":"t"}})",
                                pid, cid, to_hex(relay.public_key()), to_hex(psk.span())),
                    token_);
  };
  ASSERT_TRUE(c.send(start_request("2a", 1001) + "\n"));
  EXPECT_EQ(c.read_line(),
            R"({"type":"ok","message":"session started","connection_id":"000000000000002a","session_token":"t"})");
  ASSERT_TRUE(c.send(envelope(R"({"type":"get_status"})", token_) + "\n"));
  const auto status = c.read_line();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find(R"("connection_id":"000000000000002a","pid":1001,"game_name":"cs2")"), std::string::npos)
      << *status;
  EXPECT_NE(status->find(fmt::format(R"("relay_addr":"127.0.0.1:{}")", relay.udp_endpoint().port())),
            std::string::npos);
  EXPECT_NE(status->find(R"("state":"active")"), std::string::npos);
  EXPECT_NE(status->find(R"("transport":"udp")"), std::string::npos);

  ASSERT_TRUE(c.send(envelope(R"({"type":"stop_game_session","connection_id":"2a"})", token_) + "\n"));
  const auto stopped = c.read_line();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->starts_with(
      R"({"type":"ok","message":"session stopped","connection_id":"000000000000002a","stats":{"tx_packets":0,)"))
      << *stopped;

  ASSERT_TRUE(c.send(start_request("2b", 1002) + "\n"));
  EXPECT_NE(c.read_line()->find("session started"), std::string::npos);
  svc_->signal(SIGINT);
  EXPECT_EQ(svc_->wait(), 0);
  const std::string log = svc_->stderr_text();
  EXPECT_NE(log.find("session drained, CLOSE sent"), std::string::npos);
  EXPECT_NE(log.find("all acceleration sessions stopped stopped=1"), std::string::npos) << log;
  EXPECT_EQ(count(log, "acceleration session stopped"), 2u);
  EXPECT_EQ(log.find(to_hex(psk.span())), std::string::npos) << "the PSK never reaches the log";
}

TEST_F(TervikSvc, WithoutADivertEngineTheCaptureRefusesTheSession) {
  Secret<32> relay_private;
  Secret<32> psk;
  random_bytes(relay_private.span());
  random_bytes(psk.span());
  tervik::testing::FakeRelay relay(relay_private, psk);
  env_["TERVIK_RELAYS"] = fmt::format("127.0.0.1:{}", relay.udp_endpoint().port());
  env_["TERVIK_DATAPATH_BACKEND"] = "windivert";  // the Linux capture would look pid 1001 up on this machine
  start();
  auto c = connect();
  ASSERT_TRUE(c.send(envelope(fmt::format(R"({{"type":"start_game_session","pid":1001,"game_name":"cs2",)"
                                          R"("connection_id":"2a","relay_public_key":"{}","session_psk":"{}"}})",
                                          to_hex(relay.public_key()), to_hex(psk.span())),
                              token_) +
                     "\n"));
  const auto reply = c.read_line();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with(R"({"type":"error","code":"intercept","message":"interception error: )")) << *reply;
  EXPECT_TRUE(relay.wait_for_handshakes(1));
  ASSERT_TRUE(c.send(envelope(R"({"type":"get_status"})", token_) + "\n"));
  EXPECT_NE(c.read_line()->find(R"("sessions":[])"), std::string::npos);
}

// The remote kill switch end to end: a switch for "CS2.EXE" stops the manual "Counter-Strike 2" session, tells
// subscribed clients, shows in the status and the security events and refuses new starts until it is lifted.
TEST_F(TervikSvc, KillSwitchStopsTheGameAndRefusesStartsUntilLifted) {
  Secret<32> relay_private;
  Secret<32> psk;
  random_bytes(relay_private.span());
  random_bytes(psk.span());
  tervik::testing::FakeRelay relay(relay_private, psk);
  env_["TERVIK_RELAYS"] = fmt::format("127.0.0.1:{}", relay.udp_endpoint().port());
  env_["TERVIK_GAME_CAPTURE"] = "none";
  env_["TERVIK_KILLSWITCH_POLL_INTERVAL_MS"] = "100";
  start();
  auto c = connect();
  const auto start_request = [&](const char* cid, int pid) {
    return envelope(fmt::format(R"({{"type":"start_game_session","pid":{},"game_name":"Counter-Strike 2",)"
                                R"("connection_id":"{}","relay_public_key":"{}","session_psk":"{}"}})",
                                pid, cid, to_hex(relay.public_key()), to_hex(psk.span())),
                    token_) +
           "\n";
  };
  ASSERT_TRUE(c.send(start_request("2a", 1001)));
  EXPECT_NE(c.read_line()->find("session started"), std::string::npos);
  // `c` is authenticated too, so the event line reaches it between replies: its replies are read past it.
  int events_on_c = 0;
  const auto reply = [&]() -> std::optional<std::string> {
    for (;;) {
      auto line = c.read_line();
      if (!line || line->find(R"("type":"kill_switch_triggered")") == std::string::npos) return line;
      ++events_on_c;
    }
  };
  auto subscriber = connect();
  ASSERT_TRUE(subscriber.send(ping() + "\n"));  // an authenticated connection receives the events
  EXPECT_EQ(subscriber.read_line(), kPong);

  safety_.set_switches({{"CS2.EXE", true, "maintenance"}});
  EXPECT_EQ(
      subscriber.read_line(),
      R"({"type":"kill_switch_triggered","game_id":"CS2.EXE","game_name":"Counter-Strike 2","reason":"maintenance","pid":1001,"action":"reverted_to_native_bypass"})");
  const std::string log = svc_->stderr_text();
  const auto warn = log.find("Remote kill-switch active: aborting acceleration and reverting to native OS bypass");
  ASSERT_NE(warn, std::string::npos) << log;
  EXPECT_NE(log.find("cid=000000000000002a pid=1001", warn), std::string::npos) << log;

  ASSERT_TRUE(c.send(envelope(R"({"type":"get_status"})", token_) + "\n"));
  const auto status = reply();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find(R"("active_killswitches":["CS2.EXE"])"), std::string::npos) << *status;
  EXPECT_NE(status->find(R"("sessions":[])"), std::string::npos) << *status;
  ASSERT_TRUE(c.send(envelope(R"({"type":"get_security_events"})", token_) + "\n"));
  const auto events = reply();
  ASSERT_TRUE(events.has_value());
  EXPECT_NE(events->find(R"("event_type":"killswitch_bypass","game_id":"CS2.EXE","game_name":"Counter-Strike 2",)"
                         R"("pid":1001,"action":"reverted_to_native_bypass","reason":"maintenance"})"),
            std::string::npos)
      << *events;
  ASSERT_TRUE(c.send(start_request("2b", 1002)));
  EXPECT_EQ(
      reply(),
      R"({"type":"error","code":"killswitch_active","message":"acceleration disabled by remote kill-switch for 'Counter-Strike 2': maintenance"})");

  // Lifted: two more polls make sure the service has read the empty list.
  safety_.set_switches({});
  const auto polls = safety_.requests().size();
  ASSERT_TRUE(safety_.wait_for_requests(polls + 2));
  ASSERT_TRUE(c.send(start_request("2c", 1003)));
  EXPECT_NE(reply()->find("session started"), std::string::npos);
  EXPECT_EQ(events_on_c, 1);
  svc_->signal(SIGINT);
  EXPECT_EQ(svc_->wait(), 0);
}

// An endpoint that accepts and never answers holds a poll round, but not the service's stop.
TEST_F(TervikSvc, SilentSafetyEndpointDoesNotHoldTheStop) {
  safety_.set_silent(true);
  env_["TERVIK_DRAIN_TIMEOUT_MS"] = "200";
  start();
  ASSERT_TRUE(safety_.wait_for_requests(1));
  svc_->signal(SIGINT);
  EXPECT_EQ(svc_->wait(), 0);
  const std::string log = svc_->stderr_text();
  EXPECT_NE(log.find("kill-switch sync task did not end in time; cancelled"), std::string::npos) << log;
  EXPECT_NE(log.find("tervik-svc stopped"), std::string::npos) << log;
}

TEST_F(TervikSvc, SigtermStopsTheSameWay) {
  start();
  svc_->signal(SIGTERM);
  EXPECT_EQ(svc_->wait(), 0);
  EXPECT_NE(svc_->stderr_text().find("tervik-svc stopped"), std::string::npos);
}

TEST_F(TervikSvc, FailedStartsExitOneWithOneReport) {
  struct Row {
    const char* why;
    std::map<std::string, std::string> extra;
    std::string report;
  };
  const std::vector<Row> rows = {
      {"token of 10 characters",
       {{"TERVIK_IPC_TOKEN", "0123456789"}},
       "Error: loading ServiceConfig\n\nCaused by:\n    configuration error: TERVIK_IPC_TOKEN must have at least 16 "
       "characters\n"},
      {"drain time-out not a number",
       {{"TERVIK_DRAIN_TIMEOUT_MS", "abc"}},
       "Error: loading ServiceConfig\n\nCaused by:\n    configuration error: TERVIK_DRAIN_TIMEOUT_MS: invalid value "
       "\"abc\"\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    auto env = env_;
    env.insert(r.extra.begin(), r.extra.end());
    ChildProcess svc(TERVIK_SVC_PATH, env, (dir_ / "bad.txt").string());
    EXPECT_EQ(svc.wait(), 1);
    const std::string err = svc.stderr_text();
    EXPECT_EQ(count(err, "Error: "), 1u) << err;
    const auto at = err.find("Error: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(err.substr(at), r.report);
    EXPECT_FALSE(fs::exists(socket_)) << "no socket before the settings are good";
  }
}

TEST_F(TervikSvc, SecondServiceOnTheSameSocketFailsItsStart) {
  start();
  ChildProcess second(TERVIK_SVC_PATH, env_, (dir_ / "second.txt").string());
  EXPECT_EQ(second.wait(), 1);
  const std::string err = second.stderr_text();
  EXPECT_EQ(count(err, "Error: "), 1u);
  EXPECT_NE(err.find("Error: binding IPC endpoint\n\nCaused by:\n    I/O error: "), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(socket_ + ".lock")) << "the second one removes nothing of the first's";
  // The first one is unharmed.
  auto c = connect();
  ASSERT_TRUE(c.send(ping() + "\n"));
  EXPECT_EQ(c.read_line(), kPong);
}

// A start that ends at the socket does not wait for the kill-switch poller's round (here one that never gets an
// answer), and leaves no lock file behind.
TEST_F(TervikSvc, AStartThatFailsAtTheSocketDoesNotWaitForThePoller) {
  safety_.set_silent(true);
  { std::ofstream(socket_) << "not a socket"; }
  ChildProcess svc(TERVIK_SVC_PATH, env_, (dir_ / "bad.txt").string());
  EXPECT_EQ(svc.wait(), 1);
  const std::string err = svc.stderr_text();
  EXPECT_NE(err.find("Error: binding IPC endpoint"), std::string::npos) << err;
  EXPECT_EQ(err.find("kill-switch sync task did not end in time"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_regular_file(socket_)) << "what is not a socket is never removed";
  EXPECT_FALSE(fs::exists(socket_ + ".lock"));
}

TEST_F(TervikSvc, StaleSocketOfAKilledServiceIsReplaced) {
  start();
  svc_->signal(SIGKILL);
  EXPECT_EQ(svc_->wait(), -SIGKILL);
  ASSERT_TRUE(fs::is_socket(socket_));
  start();
  auto c = connect();
  ASSERT_TRUE(c.send(ping() + "\n"));
  EXPECT_EQ(c.read_line(), kPong);
}

TEST_F(TervikSvc, TokenFileFolderNotWritable) {
  fs::create_directories(dir_ / "ro");
  std::ofstream(dir_ / "ro" / "file") << "x";  // a file where the token folder should be
  env_["TERVIK_IPC_TOKEN_FILE"] = (dir_ / "ro" / "file" / "tervik.token").string();
  ChildProcess svc(TERVIK_SVC_PATH, env_, (dir_ / "tf.txt").string());
  EXPECT_EQ(svc.wait(), 1);
  const std::string err = svc.stderr_text();
  EXPECT_EQ(count(err, "Error: "), 1u) << err;
  EXPECT_NE(err.find("Error: persisting IPC session token\n\nCaused by:\n    I/O error: "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(socket_)) << "the socket closes with the failed start";
}

// ---- Route profiles and interfaces ---------------------------------------------------------------------------

// The since_ms of a reply's effective route: the load or switch instant, not known beforehand.
std::string since_ms_of(const std::string& reply) {
  const auto at = reply.find(R"("since_ms":)");
  if (at == std::string::npos) return {};
  const auto begin = at + 11;
  return reply.substr(begin, reply.find(',', begin) - begin);
}

std::string cs2_summary(bool enabled, const std::string& since_ms, const char* effective_reason, const char* prefs) {
  return fmt::format(R"("profile_id":"cs2","enabled":{},"mode":"direct","reason":"cold_cache","scope":null,)"
                     R"("observed_at_ms":null,"effective":{{"mode":"idle","since_ms":{},"reason":"{}"}},{},)"
                     R"("sticky_direct_flows":0)",
                     enabled, since_ms, effective_reason, prefs);
}

constexpr const char* kDefaultPrefs =
    R"("exit_scope":"auto","dual_route":true,"dual_route_mode":"adaptive","multi_internet":"off")";

class TervikSvcRouteProfiles : public TervikSvc {
 protected:
  std::string ask(UnixLineClient& c, const std::string& request) {
    EXPECT_TRUE(c.send(envelope(request, token_) + "\n"));
    return c.read_line().value_or("<closed>");
  }
  void restart() {
    svc_->signal(SIGINT);
    ASSERT_EQ(svc_->wait(), 0);
    start();
  }
};

TEST_F(TervikSvcRouteProfiles, FourRequestsWriteTheFilesAndARestartReloadsThem) {
  env_["TERVIK_ROUTE_POLICY_V2"] = "1";
  start();
  auto c = connect();
  EXPECT_EQ(ask(c, R"({"type":"get_route_capabilities"})"),
            R"({"type":"route_capabilities","contract_version":2,"automatic_flow_routing":true})");
  std::string reply = ask(c, R"({"type":"list_route_profiles"})");
  const std::string loaded = since_ms_of(reply);
  EXPECT_EQ(reply, R"({"type":"route_profiles","profiles":[{)" +
                       cs2_summary(false, loaded, "profile_disabled", kDefaultPrefs) + "}]}");
  EXPECT_EQ(ask(c, R"({"type":"get_route_profile","profile_id":"cs2"})"),
            R"({"type":"route_profile",)" + cs2_summary(false, loaded, "profile_disabled", kDefaultPrefs) + "}");
  EXPECT_FALSE(fs::exists(dir_ / "cs2-routing.enabled")) << "loading writes no file";
  EXPECT_FALSE(fs::exists(dir_ / "cs2-prefs.json"));

  reply = ask(c, R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})");
  const std::string switched = since_ms_of(reply);
  EXPECT_EQ(reply, R"({"type":"route_profile",)" + cs2_summary(true, switched, "no_game_traffic", kDefaultPrefs) + "}");
  EXPECT_EQ(slurp(dir_ / "cs2-routing.enabled"), "2\n");

  const char* prefs = R"("exit_scope":{"region":"BR"},"dual_route":true,"dual_route_mode":"always",)"
                      R"("multi_internet":{"interface":"Wi-Fi 2"})";
  EXPECT_EQ(ask(c, R"({"type":"set_route_preferences","profile_id":"cs2","exit_scope":{"region":"BR"},)"
                   R"("dual_route":true,"multi_internet":{"interface":" Wi-Fi 2 "}})"),
            R"({"type":"route_profile",)" + cs2_summary(true, switched, "no_game_traffic", prefs) + "}");
  EXPECT_EQ(slurp(dir_ / "cs2-prefs.json"),
            R"({"exit_scope":{"region":"BR"},"dual_route":true,"dual_route_mode":"always",)"
            R"("multi_internet":{"interface":"Wi-Fi 2"}})");
  EXPECT_FALSE(fs::exists(dir_ / "cs2-prefs.json.tmp"));

  // Unknown profiles and refused preferences; the connection stays open throughout.
  EXPECT_EQ(ask(c, R"({"type":"set_route_profile","profile_id":"valorant","enabled":true})"),
            R"({"type":"error","code":"incompatible_client","message":"incompatible_client"})");
  EXPECT_EQ(ask(c, R"({"type":"get_route_profile","profile_id":"valorant"})"),
            R"({"type":"error","code":"unknown_profile","message":"unknown_profile"})");
  EXPECT_EQ(ask(c, R"({"type":"set_route_preferences","profile_id":"valorant"})"),
            R"({"type":"error","code":"unknown_profile","message":"unknown_profile"})");
  EXPECT_EQ(ask(c, R"({"type":"set_route_preferences","profile_id":"cs2","exit_scope":{"fixed_pop":0}})"),
            R"({"type":"error","code":"invalid_preferences","message":"invalid_preferences"})");
  EXPECT_EQ(ask(c, R"({"type":"ping"})"), kPong);

  restart();
  auto again = connect();
  reply = ask(again, R"({"type":"get_route_profile","profile_id":"cs2"})");
  EXPECT_EQ(reply,
            R"({"type":"route_profile",)" + cs2_summary(true, since_ms_of(reply), "no_game_traffic", prefs) + "}");
  reply = ask(again, R"({"type":"set_route_profile","profile_id":"cs2","enabled":false})");
  EXPECT_EQ(reply, R"({"type":"route_profile","profile_id":"cs2","enabled":false,"mode":"direct",)"
                   R"("reason":"profile_disabled","scope":null,"observed_at_ms":null,"effective":{"mode":"idle",)"
                   R"("since_ms":)" +
                       since_ms_of(reply) + R"(,"reason":"profile_disabled"},)" + prefs +
                       R"(,"sticky_direct_flows":0})");
  EXPECT_FALSE(fs::exists(dir_ / "cs2-routing.enabled"));
}

// The effective route's reason in a route-profile reply.
std::string effective_reason_of(const std::string& reply) {
  const auto at = reply.find(R"("effective":)");
  if (at == std::string::npos) return {};
  const auto begin = reply.find(R"("reason":")", at);
  if (begin == std::string::npos) return {};
  const auto text = begin + 10;
  return reply.substr(text, reply.find('"', text) - text);
}

TEST_F(TervikSvcRouteProfiles, TheRoutingHubReportsTheKillSwitchAndTheProfileSwitchOverThePipe) {
  env_["TERVIK_ROUTE_POLICY_V2"] = "1";
  env_["TERVIK_KILLSWITCH_POLL_INTERVAL_MS"] = "100";
  start();
  ASSERT_TRUE(svc_->wait_for_stderr("routing hub started")) << svc_->stderr_text();
  auto c = connect();
  const auto reason_becomes = [&](const std::string& wanted) {
    std::string last;
    const bool reached = tervik::testing::eventually(
        [&] {
          last = effective_reason_of(ask(c, R"({"type":"get_route_profile","profile_id":"cs2"})"));
          return last == wanted;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(reached) << "wanted " << wanted << ", last " << last;
  };
  EXPECT_EQ(effective_reason_of(ask(c, R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})")),
            "no_game_traffic");
  // Only the hub's passes know the remote kill switch: the store alone never reports it.
  safety_.set_switches({{"cs2", true, "maintenance"}});
  reason_becomes("killswitch");
  ask(c, R"({"type":"set_route_profile","profile_id":"cs2","enabled":false})");
  reason_becomes("killswitch");  // the kill switch wins over the profile's switch
  safety_.set_switches({});
  reason_becomes("profile_disabled");
  ask(c, R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})");
  reason_becomes("no_game_traffic");
  svc_->signal(SIGINT);
  EXPECT_EQ(svc_->wait(), 0) << svc_->stderr_text();
}

TEST_F(TervikSvcRouteProfiles, WithoutAutomaticRoutingTheSwitchIsRefused) {
  std::ofstream(dir_ / "cs2-routing.enabled") << "2\n";  // left by an earlier run with automatic routing
  start();
  auto c = connect();
  EXPECT_EQ(ask(c, R"({"type":"get_route_capabilities"})"),
            R"({"type":"route_capabilities","contract_version":2,"automatic_flow_routing":false})");
  const std::string reply = ask(c, R"({"type":"get_route_profile","profile_id":"cs2"})");
  EXPECT_EQ(reply, R"({"type":"route_profile",)" +
                       cs2_summary(false, since_ms_of(reply), "automatic_routing_unavailable", kDefaultPrefs) + "}");
  EXPECT_EQ(ask(c, R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})"),
            R"({"type":"error","code":"incompatible_client","message":"incompatible_client"})");
  EXPECT_EQ(ask(c, R"({"type":"set_route_profile","profile_id":"valorant","enabled":false})"),
            R"({"type":"error","code":"incompatible_client","message":"incompatible_client"})");
  EXPECT_EQ(ask(c, R"({"type":"get_route_profile","profile_id":"valorant"})"),
            R"({"type":"error","code":"unknown_profile","message":"unknown_profile"})");
  // Preferences do not depend on automatic routing.
  EXPECT_NE(ask(c, R"({"type":"set_route_preferences","profile_id":"cs2","dual_route":false})")
                .find(R"("dual_route":false,"dual_route_mode":"off")"),
            std::string::npos);
  EXPECT_EQ(slurp(dir_ / "cs2-prefs.json"),
            R"({"exit_scope":"auto","dual_route":false,"dual_route_mode":"off","multi_internet":"off"})");
}

TEST_F(TervikSvcRouteProfiles, UnwritablePreferencesAreLoggedAndTheRequestStillSucceeds) {
  // A folder where the temporary file goes: the write fails for root too, like a read-only folder.
  fs::create_directories(dir_ / "cs2-prefs.json.tmp" / "inside");
  env_["TERVIK_CATALOG_GAMES"] = "cs2, dota2";
  env_["TERVIK_MULTI_INTERNET"] = "auto";
  start();
  auto c = connect();
  const std::string reply = ask(c, R"({"type":"set_route_preferences","profile_id":"cs2","dual_route_mode":"off"})");
  EXPECT_NE(reply.find(R"("dual_route":false,"dual_route_mode":"off","multi_internet":"auto")"), std::string::npos)
      << reply;
  EXPECT_FALSE(fs::exists(dir_ / "cs2-prefs.json"));
  ASSERT_TRUE(svc_->wait_for_stderr("cannot persist route preferences")) << svc_->stderr_text();
  const std::string log = svc_->stderr_text();
  EXPECT_NE(log.find("WARN"), std::string::npos);
  EXPECT_NE(log.find("file=" + (dir_ / "cs2-prefs.json").string()), std::string::npos) << log;

  // The profile list follows TERVIK_CATALOG_GAMES, and the other profile's file is written normally.
  EXPECT_NE(ask(c, R"({"type":"list_route_profiles"})").find(R"("profile_id":"dota2")"), std::string::npos);
  ask(c, R"({"type":"set_route_preferences","profile_id":"dota2"})");
  EXPECT_EQ(slurp(dir_ / "dota2-prefs.json"),
            R"({"exit_scope":"auto","dual_route":true,"dual_route_mode":"adaptive","multi_internet":"auto"})");
}

// The names in a physical_interfaces_status reply, in order.
std::vector<std::string> interface_names(const std::string& reply) {
  std::vector<std::string> names;
  for (auto at = reply.find(R"("name":")"); at != std::string::npos; at = reply.find(R"("name":")", at + 1)) {
    const auto begin = at + 8;
    names.push_back(reply.substr(begin, reply.find('"', begin) - begin));
  }
  return names;
}

TEST_F(TervikSvcRouteProfiles, PhysicalInterfacesOfThisMachineWithTheManualSessionsRole) {
  Secret<32> relay_private;
  Secret<32> psk;
  random_bytes(relay_private.span());
  random_bytes(psk.span());
  tervik::testing::FakeRelay relay(relay_private, psk);
  env_["TERVIK_RELAYS"] = fmt::format("127.0.0.1:{}", relay.udp_endpoint().port());
  env_["TERVIK_GAME_CAPTURE"] = "none";
  start();
  auto c = connect();
  const std::string before = ask(c, R"({"type":"list_physical_interfaces"})");
  ASSERT_TRUE(before.starts_with(R"({"type":"physical_interfaces_status","interfaces":[)")) << before;
  for (const std::string& name : interface_names(before)) {
    SCOPED_TRACE(name);
    EXPECT_NE(name, "lo") << "loopback is never listed";
    EXPECT_TRUE(fs::exists(fs::path("/sys/class/net") / name)) << "an interface of this machine";
  }
  EXPECT_EQ(before.find("active_role"), std::string::npos) << "no session, no role";

  const std::string started = ask(c, fmt::format(R"({{"type":"start_game_session","pid":1001,"game_name":"cs2",)"
                                                 R"("connection_id":"2a","relay_public_key":"{}","session_psk":"{}"}})",
                                                 to_hex(relay.public_key()), to_hex(psk.span())));
  ASSERT_NE(started.find("session started"), std::string::npos) << started;
  // The session's path runs over loopback, which the inventory leaves out: it is appended, labelled by its
  // interface index, with its role.
  const std::string during = ask(c, R"({"type":"list_physical_interfaces"})");
  const std::string lo_label = fmt::format("if{}", ::if_nametoindex("lo"));
  const auto names = interface_names(during);
  ASSERT_FALSE(names.empty()) << during;
  EXPECT_EQ(names.back(), lo_label) << during;
  EXPECT_NE(during.find(R"("name":")" + lo_label +
                        R"(","medium":"other","ipv4_addr":null,"is_up":true,)"
                        R"("is_default_gateway":false)"),
            std::string::npos)
      << during;
  EXPECT_NE(during.find(R"("active_role":"active"})"), std::string::npos) << during;
  EXPECT_EQ(std::vector(names.begin(), names.end() - 1), interface_names(before)) << "the inventory comes first";
}

}  // namespace
}  // namespace tervik::service
