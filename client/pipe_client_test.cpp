// The pipe client against the real service program and against a scripted socket server.
#include "client/pipe_client.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/child_process.hpp"
#include "testing/scripted_pipe_server.hpp"
#include "common/temp_dir_for_test.hpp"

namespace tervik::client {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tervik::testing::ChildProcess;
using tervik::testing::ScriptedPipeServer;
using namespace std::chrono_literals;

IpcCallResult call(const ipc::IpcRequest& request, const IpcTarget& target) {
  asio::io_context io;
  std::optional<IpcCallResult> out;
  asio::co_spawn(io, ipc_call_with_retry(request, target), [&](std::exception_ptr e, IpcCallResult r) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  });
  io.run();
  return std::move(*out);
}

const ipc::IpcRequest kPing{ipc::IpcRequest::Ping{}};

fs::path make_temp_dir() {
  std::string tmpl = "/tmp/tvk-pc-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

class AgainstTheService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(make_temp_dir());
    socket_ = new std::string((*dir_ / "svc.sock").string());
    // The kill-switch poller is pointed at a closed loopback port: nothing off the machine is contacted.
    svc_ = new ChildProcess(TERVIK_SVC_PATH,
                            {{"ProgramData", dir_->string()},
                             {"TERVIK_IPC_SOCKET", *socket_},
                             {"TERVIK_CONTROL_URL", "http://127.0.0.1:1"},
                             {"TERVIK_DATAPATH_BACKEND", "windivert"},
                             {"TERVIK_CATALOG_ORIGIN", "https://127.0.0.1:1/"}},
                            (*dir_ / "stderr.txt").string());
    ASSERT_TRUE(svc_->wait_for_stderr("tervik-svc ready")) << svc_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete svc_;
    fs::remove_all(*dir_);
    delete dir_;
    delete socket_;
  }
  static fs::path* dir_;
  static std::string* socket_;
  static ChildProcess* svc_;
};
fs::path* AgainstTheService::dir_ = nullptr;
std::string* AgainstTheService::socket_ = nullptr;
ChildProcess* AgainstTheService::svc_ = nullptr;

TEST_F(AgainstTheService, FindsTheTokenBesideTheSocketAndPings) {
  MapEnvironment env{{"TERVIK_IPC_SOCKET", *socket_}};
  const IpcTarget target =
      resolve_ipc_token_from(env, ipc_pipe_name(env), {*dir_ / "ipc.token", *dir_ / "tervik.token"});
  EXPECT_EQ(target.token_source, (*dir_ / "tervik.token").string());
  auto r = call(kPing, target);
  ASSERT_TRUE(r.has_value()) << format_ipc_error(r.error());
  ASSERT_TRUE(std::holds_alternative<ipc::IpcResponse::Pong>(r->reply.kind));
  EXPECT_EQ(std::get<ipc::IpcResponse::Pong>(r->reply.kind).version, "3.0.1");
  EXPECT_EQ(r->endpoint, *socket_);
}

TEST_F(AgainstTheService, RetriesWithTheEnvironmentTokenAfterUnauthorized) {
  std::ofstream(*dir_ / "stale.token") << "stale-token-from-an-old-run";
  const std::string real = slurp(*dir_ / "tervik.token");
  MapEnvironment env{{"TERVIK_IPC_SOCKET", *socket_}, {"TERVIK_IPC_TOKEN", real}};
  const IpcTarget target = resolve_ipc_token_from(env, ipc_pipe_name(env), {*dir_ / "stale.token"});
  ASSERT_EQ(target.fallback_tokens.size(), 1u);
  auto r = call(kPing, target);
  ASSERT_TRUE(r.has_value()) << format_ipc_error(r.error());
  EXPECT_TRUE(std::holds_alternative<ipc::IpcResponse::Pong>(r->reply.kind));

  IpcTarget no_fallback = target;
  no_fallback.fallback_tokens.clear();
  auto refused = call(kPing, no_fallback);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_ipc_error(refused.error()), "Daemon recusou a operação (unauthorized)");
}

TEST_F(AgainstTheService, RefusalCarriesTheServiceCode) {
  MapEnvironment env{{"TERVIK_IPC_SOCKET", *socket_}};
  const IpcTarget target = resolve_ipc_token_from(env, ipc_pipe_name(env), {*dir_ / "tervik.token"});
  auto r = call(ipc::IpcRequest{ipc::IpcRequest::StopGameSession{0x1f}}, target);  // no such session
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_ipc_error(r.error()), "Daemon recusou a operação (session_not_found)");
}

TEST(PipeClient, ServiceNotRunningIsUnavailable) {
  const fs::path dir = make_temp_dir();
  IpcTarget target;
  target.endpoints = {(dir / "svc.sock").string()};
  target.token = "whatever-token-x";
  {
    // A socket file that nobody accepts on, as a service that died leaves it.
    ScriptedPipeServer gone(target.endpoints.front());
    (void)gone;
  }
  auto r = call(kPing, target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IpcClientError::Kind::kUnavailable);
  EXPECT_TRUE(format_ipc_error(r.error()).starts_with("Daemon indisponível ou sem permissão de acesso ("));
  fs::remove_all(dir);
}

class AgainstAScript : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    server_ = std::make_unique<ScriptedPipeServer>((dir_ / "s.sock").string());
    target_.endpoints = {server_->path()};
    target_.token = "scripted-token-1";
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<ScriptedPipeServer> server_;
  IpcTarget target_;
};

TEST_F(AgainstAScript, WritesOneEnvelopeLine) {
  server_->push({"{\"type\":\"pong\",\"version\":\"3.0.1\"}\n"});
  auto r = call(kPing, target_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(server_->requests(), std::vector<std::string>{R"({"token":"scripted-token-1","request":{"type":"ping"}})"});
}

TEST_F(AgainstAScript, RepliesAndWhatTheyBecome) {
  struct Row {
    const char* why;
    std::string reply;
    std::optional<std::string> type;  // the reply kind, or nullopt for an error
    std::string error_text;
  };
  const std::vector<Row> rows = {
      {"trailing white space", "{\"type\":\"pong\",\"version\":\"3.0.1\"} \t\r\n", "pong", ""},
      {"an event line before the reply is read as the reply",
       R"({"type":"kill_switch_triggered","game_id":"cs2","game_name":"CS2","reason":"r","pid":7,"action":"reverted_to_native_bypass"})"
       "\n",
       "kill_switch_triggered", ""},
      {"trailing garbage", "{\"type\":\"pong\",\"version\":\"3.0.1\"} x\n", std::nullopt,
       "Resposta IPC inválida ou incompleta"},
      {"not a reply", "{\"type\":\"Pong\",\"version\":\"3.0.1\"}\n", std::nullopt,
       "Resposta IPC inválida ou incompleta"},
      {"error reply", "{\"type\":\"error\",\"code\":\"killswitch_active\",\"message\":\"m\"}\n", std::nullopt,
       "Daemon recusou a operação (killswitch_active)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    server_->push({row.reply});
    auto r = call(kPing, target_);
    if (row.type) {
      ASSERT_TRUE(r.has_value()) << format_ipc_error(r.error());
      EXPECT_EQ(ipc::ipc_response_type(r->reply), *row.type);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(format_ipc_error(r.error()), row.error_text);
    }
  }
}

TEST_F(AgainstAScript, QuickRequestsGiveUpAfterTwoSeconds) {
  server_->push({"{\"type\":\"pong\",\"version\":\"3.0.1\"}\n", 10s});
  auto r = call(kPing, target_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_ipc_error(r.error()), "Tempo limite do IPC excedido; confira o estado antes de repetir a operação");
}

}  // namespace
}  // namespace tervik::client
