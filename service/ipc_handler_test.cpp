#include "service/ipc_handler.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "common/log.hpp"

namespace tervik::service {
namespace {
namespace asio = boost::asio;
using engine::EngineError;
using engine::ManualSessionEngine;
using engine::SessionParams;

template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

// An engine that keeps a table of session ids, as the IPC server sees it.
class TableEngine final : public ManualSessionEngine {
 public:
  asio::awaitable<std::expected<void, EngineError>> start_session(SessionParams p, std::optional<SocketAddress>,
                                                                  std::optional<std::uint16_t>) override {
    if (!ids.insert(p.connection_id).second)
      co_return std::unexpected(EngineError::session_already_active(p.connection_id));
    started.push_back(std::move(p));
    co_return std::expected<void, EngineError>{};
  }
  asio::awaitable<std::expected<ipc::StatsSnapshot, EngineError>> stop_session(std::uint64_t id) override {
    if (ids.erase(id) == 0) co_return std::unexpected(EngineError::session_not_found(id));
    ipc::StatsSnapshot s;
    s.tx_packets = 42;
    co_return s;
  }
  asio::awaitable<std::expected<SocketAddress, EngineError>> migrate_session(std::uint64_t id, std::uint16_t,
                                                                             std::optional<SocketAddress>) override {
    if (!ids.contains(id)) co_return std::unexpected(EngineError::session_not_found(id));
    co_return SocketAddress::v4({10, 0, 0, 2}, 5000);
  }
  std::vector<ipc::SessionStatus> snapshot_sessions() override { return {}; }
  std::vector<ipc::PhysicalInterfaceStatus> list_interface_status() override { return paths; }
  asio::awaitable<std::size_t> stop_all_sessions() override { co_return ids.size(); }

  std::set<std::uint64_t> ids;
  std::vector<SessionParams> started;
  std::vector<ipc::PhysicalInterfaceStatus> paths;  // the manual sessions' paths with their roles
};

class OneKillSwitch final : public safety::SafetyService {
 public:
  std::optional<KillSwitch> active_kill_switch(std::string_view game) override {
    if (game == "Blocked Game") return KillSwitch{"blocked", "maintenance"};
    return std::nullopt;
  }
  std::vector<std::string> active_kill_switch_ids() override { return {"blocked"}; }
  std::vector<ipc::SafetyEvent> list_security_events() override { return {}; }
};

ipc::IpcRequest::StartGameSession start_request() {
  ipc::IpcRequest::StartGameSession r;
  r.pid = 4242;
  r.game_name = "Some Game";
  r.connection_id = 31;
  r.relay_public_key = kKeyA;
  r.session_psk = SecretString(kKeyB);
  return r;
}

TEST(TokenMatches, SameLengthAndEveryByte) {
  const std::string t = "0123456789abcdef0123";
  struct Row {
    std::string configured, presented;
    bool match;
  };
  const Row rows[] = {
      {t, t, true},
      {t, "x" + t.substr(1), false},
      {t, t.substr(0, t.size() - 1) + "x", false},
      {t, t + "0", false},
      {t, "", false},
      {"", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.presented);
    EXPECT_EQ(token_matches(r.configured, r.presented), r.match);
  }
}

TEST(SessionToken, RequestedOrFresh) {
  EXPECT_EQ(session_token_in_effect("  given \n").expose(), "given");
  const SecretString a = session_token_in_effect("   ");
  const SecretString b = session_token_in_effect("");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(std::all_of(a.expose().begin(), a.expose().end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(a.expose(), b.expose());
}

TEST(BuildSessionRequest, ChecksInOrder) {
  const std::vector<SocketAddress> defaults = {SocketAddress::v4({127, 0, 0, 1}, 41100)};
  const SocketAddress other = SocketAddress::v4({10, 0, 0, 1}, 5000);
  struct Row {
    const char* why;
    std::function<void(ipc::IpcRequest::StartGameSession&)> change;
    std::vector<SocketAddress> defaults;
    std::optional<std::string> error;  // message, or nullopt for success
  };
  const std::vector<Row> rows = {
      {"defaults to the first configured relay", [](auto&) {}, defaults, std::nullopt},
      {"no relay and no default", [](auto&) {}, {}, "no relay endpoint provided and no default relay configured"},
      {"secondary equal to the defaulted relay", [&](auto& r) { r.secondary_relay_addr = defaults[0]; }, defaults,
       "invalid IPC request: secondary_relay_addr must differ from relay_addr (disjoint paths)"},
      {"secondary differs", [&](auto& r) { r.secondary_relay_addr = other; }, defaults, std::nullopt},
      {"relay key of 10 digits", [](auto& r) { r.relay_public_key = "0123456789"; }, defaults,
       "invalid IPC request: expected 64 hex characters, got 10"},
      {"relay key with blanks and capitals", [](auto& r) { r.relay_public_key = "  " + std::string(64, 'F') + " "; },
       defaults, std::nullopt},
      {"psk with a bad digit", [](auto& r) { r.session_psk = SecretString(std::string(63, '0') + "g"); }, defaults,
       "invalid IPC request: invalid hex character 'g'"},
      {"client key of blanks means none", [](auto& r) { r.client_private_key = SecretString("   "); }, defaults,
       std::nullopt},
      {"client key read before the relay key",
       [](auto& r) {
         r.client_private_key = SecretString("zz");
         r.relay_public_key = "short";
       },
       defaults, "invalid IPC request: expected 64 hex characters, got 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    auto r = start_request();
    row.change(r);
    auto p = build_session_request(r, row.defaults, SecretString("tok"));
    if (row.error) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), *row.error);
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(p->relay, r.relay_addr.value_or(row.defaults.front()));
      EXPECT_EQ(p->session_token.expose(), "tok");
      EXPECT_FALSE(p->client_keypair.has_value());
    }
  }
  auto with_key = start_request();
  with_key.client_private_key = SecretString(std::string(64, '1'));
  auto p = build_session_request(with_key, defaults, SecretString("t"));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->client_keypair.has_value());
  EXPECT_EQ(p->client_keypair->public_key(),
            crypto::derive_public_key(std::array<std::uint8_t, 32>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                                   0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                                   0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                                   0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11})
                .public_key());
}

// The one place an engine error becomes a reply: codes and messages as the engine's kinds always had them; a
// carried tunnel or crypto error prints in its own debug form, not as its message again.
TEST(EngineErrorReply, CodesMessagesAndPrintedForms) {
  using crypto::CryptoError;
  using crypto::FrameError;
  const SocketAddress relay = SocketAddress::v4({203, 0, 113, 7}, 41100);
  struct Row {
    EngineError error;
    const char* code;
    const char* message;
    const char* printed;
  };
  const Row rows[] = {
      {EngineError::io(std::error_code(ENOENT, std::generic_category())), "io",
       "I/O error: No such file or directory (os error 2)",
       R"(Io(Os { code: 2, message: "No such file or directory" }))"},
      {EngineError::stopping(), "io", "I/O error: Operation canceled (os error 125)",
       R"(Io(Os { code: 125, message: "Operation canceled" }))"},
      {EngineError::tunnel(FrameError::connection_id_mismatch(0x1f, 0x20)), "tunnel",
       "tunnel error: connection id mismatch: expected 000000000000001f, got 0000000000000020",
       "Tunnel(ConnectionIdMismatch { expected: 31, actual: 32 })"},
      {EngineError::tunnel(FrameError::from_crypto(CryptoError::decryption_failed())), "tunnel",
       "tunnel error: cryptographic error: AEAD decryption failed or Poly1305 authentication tag invalid",
       "Tunnel(Crypto(DecryptionFailed))"},
      {EngineError::crypto(CryptoError::handshake_incomplete()), "crypto",
       "cryptographic error: handshake not completed: session is not in transport state",
       "Crypto(HandshakeIncomplete)"},
      {EngineError::intercept(intercept::InterceptError::process_not_found(7)), "intercept",
       "interception error: process 7 not found or exited", "Intercept(ProcessNotFound { pid: 7 })"},
      {EngineError::session_already_active(31), "session_already_active", "session 000000000000001f is already active",
       "SessionAlreadyActive(31)"},
      {EngineError::pid_already_accelerated(4242), "pid_already_accelerated",
       "process 4242 is already being accelerated", "PidAlreadyAccelerated(4242)"},
      {EngineError::session_not_found(31), "session_not_found", "session 000000000000001f not found",
       "SessionNotFound(31)"},
      {EngineError::handshake_timeout(relay, 3), "handshake_timeout",
       "handshake with relay 203.0.113.7:41100 timed out after 3 attempt(s)",
       "HandshakeTimeout { relay: 203.0.113.7:41100, attempts: 3 }"},
      {EngineError::invalid_request("path does not exist"), "invalid_request",
       "invalid IPC request: path does not exist", R"(InvalidRequest("path does not exist"))"},
      {EngineError::config("secondary path must use a different relay endpoint"), "config",
       "configuration error: secondary path must use a different relay endpoint",
       R"(Config("secondary path must use a different relay endpoint"))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.printed);
    const IpcError e = to_ipc_error(row.error);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.message(), row.message);
    EXPECT_EQ(debug_string(e), row.printed);
  }
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<TableEngine>();
    state_.engine = engine_;
    state_.safety = std::make_shared<OneKillSwitch>();
    state_.default_relays = {SocketAddress::v4({127, 0, 0, 1}, 41100)};
    state_.interception_backend = [] { return std::string("windivert_flow_correlator"); };
    state_.client_public_key = std::array<std::uint8_t, 32>{};
  }
  std::string run(ipc::IpcRequest r) { return ipc::encode_ipc_response(run_to_end(dispatch_ipc_request(r, state_))); }
  std::shared_ptr<TableEngine> engine_;
  IpcServerState state_;
};

TEST_F(Dispatch, KillSwitchRefusesBeforeAnythingElseIsLookedAt) {
  log::CaptureSink logs;
  auto r = start_request();
  r.game_name = "Blocked Game";
  r.relay_public_key = "bad";
  state_.default_relays.clear();
  EXPECT_EQ(
      run(ipc::IpcRequest{r}),
      R"({"type":"error","code":"killswitch_active","message":"acceleration disabled by remote kill-switch for 'Blocked Game': maintenance"})");
  EXPECT_TRUE(engine_->started.empty());
  const auto ev = logs.find("session start rejected by remote kill-switch");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->field("pid"), "4242");
  EXPECT_EQ(ev->field("reason"), "maintenance");
}

TEST_F(Dispatch, StartStopAndMigrate) {
  auto start = start_request();
  start.session_token = SecretString(" mine ");
  EXPECT_EQ(run(ipc::IpcRequest{start}),
            R"({"type":"ok","message":"session started","connection_id":"000000000000001f","session_token":"mine"})");
  ASSERT_EQ(engine_->started.size(), 1u);
  EXPECT_EQ(engine_->started[0].relay, SocketAddress::v4({127, 0, 0, 1}, 41100));

  EXPECT_EQ(
      run(ipc::IpcRequest{start}),
      R"({"type":"error","code":"session_already_active","message":"session 000000000000001f is already active"})");
  EXPECT_EQ(run(ipc::IpcRequest{ipc::IpcRequest::MigrateGameSession{31, 1, std::nullopt}}),
            R"({"type":"ok","message":"migrated to 10.0.0.2:5000","connection_id":"000000000000001f"})");

  const std::string stopped = run(ipc::IpcRequest{ipc::IpcRequest::StopGameSession{31}});
  EXPECT_TRUE(stopped.starts_with(
      R"({"type":"ok","message":"session stopped","connection_id":"000000000000001f","stats":{"tx_packets":42)"))
      << stopped;
  EXPECT_EQ(stopped.find("session_token"), std::string::npos);
  EXPECT_EQ(run(ipc::IpcRequest{ipc::IpcRequest::StopGameSession{31}}),
            R"({"type":"error","code":"session_not_found","message":"session 000000000000001f not found"})");
}

TEST_F(Dispatch, FreshSessionTokenWhenNoneGiven) {
  const std::string reply = run(ipc::IpcRequest{start_request()});
  const auto at = reply.find(R"("session_token":")");
  ASSERT_NE(at, std::string::npos) << reply;
  EXPECT_EQ(reply.size() - (at + 17), 32u + 2u) << reply;  // 32 digits, the closing quote and brace
}

TEST_F(Dispatch, StatusAndCapabilities) {
  EXPECT_EQ(run(ipc::IpcRequest{ipc::IpcRequest::GetStatus{}}),
            R"({"type":"status","version":"3.0.1","interception_backend":"windivert_flow_correlator","sessions":[],)"
            R"("active_killswitches":["blocked"],"client_public_key":")" +
                std::string(64, '0') + "\"}");
  bool v2 = false;
  state_.route_policy_v2_enabled = [&] { return v2; };
  EXPECT_EQ(run(ipc::IpcRequest{ipc::IpcRequest::GetRouteCapabilities{}}),
            R"({"type":"route_capabilities","contract_version":2,"automatic_flow_routing":false})");
  v2 = true;
  EXPECT_EQ(run(ipc::IpcRequest{ipc::IpcRequest::GetRouteCapabilities{}}),
            R"({"type":"route_capabilities","contract_version":2,"automatic_flow_routing":true})");
  EXPECT_EQ(run(ipc::IpcRequest{ipc::IpcRequest::Ping{}}), R"({"type":"pong","version":"3.0.1"})");
}

TEST_F(Dispatch, MissingSubsystemsAreUnsupported) {
  state_.engine.reset();
  state_.safety.reset();
  EXPECT_EQ(
      run(ipc::IpcRequest{ipc::IpcRequest::StopGameSession{1}}),
      R"({"type":"error","code":"unsupported","message":"operation not supported on this platform: manual game sessions"})");
  // A start still reports what is wrong with the request itself.
  state_.default_relays.clear();
  EXPECT_EQ(
      run(ipc::IpcRequest{start_request()}),
      R"({"type":"error","code":"no_relay_endpoint","message":"no relay endpoint provided and no default relay configured"})");
}

TEST_F(Dispatch, PhysicalInterfacesAreTheInventoryWithTheSessionsRoles) {
  EXPECT_EQ(
      run(ipc::IpcRequest{ipc::IpcRequest::ListPhysicalInterfaces{}}),
      R"({"type":"error","code":"unsupported","message":"operation not supported on this platform: physical interface status"})");
  state_.interface_inventory = [] {
    std::vector<ipc::PhysicalInterfaceStatus> records(2);
    records[0].name = "eth0";
    records[0].medium = domain::InterfaceMedium::Ethernet;
    records[0].ipv4_addr = ipc::Ipv4Octets{10, 0, 0, 2};
    records[0].is_up = true;
    records[0].is_default_gateway = true;
    records[0].if_index = 2;
    records[1].name = "wlan0";
    records[1].medium = domain::InterfaceMedium::WiFi;
    records[1].if_index = 3;
    return records;
  };
  ipc::PhysicalInterfaceStatus manual;
  manual.name = "eth0";
  manual.rtt_ms = 12.5;
  manual.active_role = "active";
  ipc::PhysicalInterfaceStatus elsewhere;
  elsewhere.name = "usb0";
  elsewhere.is_up = true;
  elsewhere.rtt_ms = 40.0;
  elsewhere.active_role = "backup";
  engine_->paths = {manual, elsewhere};
  state_.automatic_interface_roles = [] {
    return std::vector<hub::InterfaceRole>{{"WLAN0", "hot_standby"}, {"x", "active"}};
  };
  EXPECT_EQ(run(ipc::IpcRequest{ipc::IpcRequest::ListPhysicalInterfaces{}}),
            R"({"type":"physical_interfaces_status","interfaces":[)"
            R"({"name":"eth0","medium":"ethernet","ipv4_addr":"10.0.0.2","is_up":true,"is_default_gateway":true,)"
            R"("if_index":2,"rtt_ms":12.5,"active_role":"active"},)"
            R"({"name":"wlan0","medium":"wi_fi","ipv4_addr":null,"is_up":false,"is_default_gateway":false,)"
            R"("if_index":3,"active_role":"hot_standby"},)"
            R"({"name":"usb0","medium":"other","ipv4_addr":null,"is_up":true,"is_default_gateway":false,)"
            R"("rtt_ms":40.0,"active_role":"backup"}]})");
}

TEST_F(Dispatch, SecurityEventsWithoutTheSafetyServiceAreEmpty) {
  state_.safety.reset();
  EXPECT_EQ(run(ipc::IpcRequest{ipc::IpcRequest::GetSecurityEvents{}}), R"({"type":"security_events","events":[]})");
}

template <std::size_t... I>
std::vector<ipc::IpcRequest> one_of_each_kind(std::index_sequence<I...>) {
  return {ipc::IpcRequest{ipc::IpcRequest::Kind(std::in_place_index<I>)}...};
}

// Every kind of request, with the subsystems wired and with none: only a ping is answered "pong"; a kind that
// cannot be carried out says so instead of passing for a ping. A type the service does not know is refused as a
// request.
TEST_F(Dispatch, OnlyAPingIsAnsweredPong) {
  const std::vector<ipc::IpcRequest> requests =
      one_of_each_kind(std::make_index_sequence<std::variant_size_v<ipc::IpcRequest::Kind>>{});
  const IpcServerState bare;
  for (const IpcServerState* state : {static_cast<const IpcServerState*>(&state_), &bare}) {
    for (const ipc::IpcRequest& r : requests) {
      const std::string tag(ipc::ipc_request_tag(r));
      SCOPED_TRACE(tag + (state == &bare ? " with nothing wired" : " with the subsystems wired"));
      const std::string reply = ipc::encode_ipc_response(run_to_end(dispatch_ipc_request(r, *state)));
      EXPECT_EQ(reply.starts_with(R"({"type":"pong")"), tag == "ping") << reply;
    }
  }

  auto shared = std::make_shared<IpcServerState>();
  shared->auth_token = SecretString("0123456789abcdef");
  IpcRequestHandler h(shared);
  const auto unknown = run_to_end(h.handle_frame(R"({"token":"0123456789abcdef","request":{"type":"pingg"}})"));
  EXPECT_TRUE(unknown.line.starts_with(R"({"type":"error","code":"invalid_request")")) << unknown.line;
  EXPECT_TRUE(unknown.close);
}

TEST(HandlerFrames, FailuresAndEvents) {
  auto state = std::make_shared<IpcServerState>();
  state->auth_token = SecretString("0123456789abcdef");
  IpcRequestHandler h(state);
  ConnectionFailure too_large{ConnectionFailure::Kind::kFrameTooLarge};
  too_large.max_frame_len = 65536;
  EXPECT_EQ(h.failure_line(too_large),
            R"({"type":"error","code":"frame_too_large","message":"IPC frame exceeds the maximum of 65536 bytes"})");
  ConnectionFailure peer{ConnectionFailure::Kind::kPeerRejected};
  peer.uid = 1001;
  EXPECT_EQ(
      h.failure_line(peer),
      R"({"type":"error","code":"peer_rejected","message":"IPC peer rejected: uid 1001 is neither the service uid nor root"})");

  auto ok = run_to_end(h.handle_frame(R"({"token":"0123456789abcdef","request":{"type":"ping"}})"));
  EXPECT_EQ(ok.line, R"({"type":"pong","version":"3.0.1"})");
  EXPECT_TRUE(ok.authenticated);
  EXPECT_FALSE(ok.close);
  auto bad = run_to_end(h.handle_frame(R"({"token":"0123456789abcdeF","request":{"type":"ping"}})"));
  EXPECT_TRUE(bad.close);
  EXPECT_FALSE(bad.authenticated);
  EXPECT_EQ(bad.close_reason, "IPC authentication failed: invalid session token");

  ipc::SafetyEvent ev{1,  "killswitch_bypass",         "cs2",        "Counter-Strike 2",
                      77, "reverted_to_native_bypass", "maintenance"};
  EXPECT_EQ(
      *kill_switch_event_line(ev),
      R"({"type":"kill_switch_triggered","game_id":"cs2","game_name":"Counter-Strike 2","reason":"maintenance","pid":77,"action":"reverted_to_native_bypass"})");
}

// Requests that may wait on another subsystem leave the connection's executor for the blocking one; ping and
// the route capabilities are answered in place. Each row counts the handlers the blocking executor ran.
TEST(HandlerFrames, OnlyRequestsThatMayWaitRunOnTheBlockingExecutor) {
  auto state = std::make_shared<IpcServerState>();
  state->auth_token = SecretString("0123456789abcdef");
  state->interception_backend = [] { return std::string("sim"); };
  asio::io_context connection;
  asio::io_context blocking;
  IpcRequestHandler h(state, blocking.get_executor());
  struct Row {
    const char* type;
    bool leaves;
    const char* reply_starts;
  };
  const Row rows[] = {
      {"ping", false, R"({"type":"pong")"},
      {"get_route_capabilities", false, R"({"type":"route_capabilities")"},
      {"get_status", true, R"({"type":"status")"},
      {"get_security_events", true, R"({"type":"security_events")"},
      {"list_route_profiles", true, R"({"type":"error","code":"unsupported")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    std::optional<IpcFrameHandler::Reply> reply;
    asio::co_spawn(
        connection,
        h.handle_frame(std::string(R"({"token":"0123456789abcdef","request":{"type":")") + r.type + R"("}})"),
        [&](std::exception_ptr e, IpcFrameHandler::Reply v) {
          if (e) std::rethrow_exception(e);
          reply.emplace(std::move(v));
        });
    std::size_t ran_blocking = 0;
    for (int pass = 0; pass < 100 && !reply; ++pass) {
      connection.restart();
      connection.poll();
      blocking.restart();
      ran_blocking += blocking.poll();
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(ran_blocking > 0, r.leaves);
    EXPECT_TRUE(reply->line.starts_with(r.reply_starts)) << reply->line;
    EXPECT_TRUE(reply->authenticated);
    EXPECT_FALSE(reply->close);
  }

  // A refused token never reaches the blocking executor either.
  std::optional<IpcFrameHandler::Reply> refused;
  asio::co_spawn(connection, h.handle_frame(R"({"token":"wrong","request":{"type":"get_status"}})"),
                 [&](std::exception_ptr, IpcFrameHandler::Reply v) { refused.emplace(std::move(v)); });
  connection.restart();
  connection.run();
  blocking.restart();
  EXPECT_EQ(blocking.poll(), 0u);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->close);
}

}  // namespace
}  // namespace tervik::service
