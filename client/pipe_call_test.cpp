#include "client/pipe_call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/pipe_transport.hpp"
#include "testing/scripted_pipe_server.hpp"

namespace tervik::client {
namespace {
namespace asio = boost::asio;
using tervik::testing::ScriptedPipeServer;
using Step = ScriptedPipeServer::Step;
using namespace std::chrono_literals;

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

// The scripted attempt: the token alone is the request line; "ERR <code>" is a refusal.
asio::awaitable<std::expected<CallOk<std::string>, IpcClientError>> line_attempt(std::vector<std::string> endpoints,
                                                                                 std::string_view token) {
  auto r = co_await exchange_ipc_line(endpoints, std::string(token) + "\n");
  if (!r) co_return std::unexpected(r.error());
  if (r->line.starts_with("ERR ")) {
    co_return std::unexpected(IpcClientError::refused(r->line.substr(4, r->line.size() - 5)));
  }
  co_return CallOk<std::string>{r->line, r->endpoint};
}

std::expected<CallOk<std::string>, IpcClientError> call(const IpcTarget& target, std::chrono::milliseconds limit) {
  return run_to_end(call_with_token_retry<std::string>(
      target, limit, [&](std::string_view token) { return line_attempt(target.endpoints, token); }));
}

class PipeCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/tvk-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    server_ = std::make_unique<ScriptedPipeServer>(dir_ + "/svc.sock");
    target_.endpoints = {server_->path()};
    target_.token = "first-token";
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<ScriptedPipeServer> server_;
  IpcTarget target_;
};

TEST(IpcTimeLimit, ByRequestKind) {
  for (const char* slow : {"start_game_session", "stop_game_session", "migrate_game_session", "set_route_profile",
                           "set_route_preferences", "get_datapath_stats", "get_security_events",
                           "list_physical_interfaces"}) {
    EXPECT_EQ(ipc_time_limit(slow), 8s) << slow;
  }
  for (const char* quick :
       {"get_route_capabilities", "list_route_profiles", "get_route_profile", "get_status", "ping"}) {
    EXPECT_EQ(ipc_time_limit(quick), 2s) << quick;
  }
}

TEST(IpcClientErrorText, FivePortugueseTexts) {
  EXPECT_EQ(format_ipc_error(IpcClientError::unavailable(std::make_error_code(std::errc::connection_refused))),
            "Daemon indisponível ou sem permissão de acesso (Connection refused)");
  EXPECT_EQ(format_ipc_error(IpcClientError::timeout()),
            "Tempo limite do IPC excedido; confira o estado antes de repetir a operação");
  EXPECT_EQ(format_ipc_error(IpcClientError::invalid_reply()), "Resposta IPC inválida ou incompleta");
  EXPECT_EQ(format_ipc_error(IpcClientError::refused("killswitch_active")), "Daemon recusou a operação (killswitch_active)");
  EXPECT_EQ(format_ipc_error(IpcClientError::message("Resposta inesperada ao consultar status")),
            "Resposta inesperada ao consultar status");
}

TEST_F(PipeCallTest, OneRequestLineOneReplyLine) {
  server_->push({"hello\n"});
  auto r = call(target_, 2s);
  ASSERT_TRUE(r.has_value()) << format_ipc_error(r.error());
  EXPECT_EQ(r->reply, "hello\n");
  EXPECT_EQ(r->endpoint, server_->path());
  EXPECT_EQ(server_->requests(), std::vector<std::string>{"first-token"});
}

TEST_F(PipeCallTest, ReplyLinesThatAreNotAcceptable) {
  const std::string at_limit = std::string(kMaxLine - 1, 'a') + "\n";
  struct Row {
    const char* why;
    std::string reply;
    bool accepted;
  };
  const Row rows[] = {
      {"exactly 65,536 bytes with its line feed", at_limit, true},
      {"one byte more", "a" + at_limit, false},
      {"no line feed before the end", "partial", false},
      {"nothing at all", "", false},
      {"only what follows the first line feed is ignored", "one\ntwo\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    server_->push({row.reply});
    auto r = call(target_, 2s);
    EXPECT_EQ(r.has_value(), row.accepted);
    if (!row.accepted && !r) {
      EXPECT_EQ(format_ipc_error(r.error()), "Resposta IPC inválida ou incompleta");
    }
  }
}

TEST_F(PipeCallTest, MissingServiceIsUnavailable) {
  IpcTarget gone = target_;
  gone.endpoints = {dir_ + "/nobody.sock"};
  auto r = call(gone, 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_ipc_error(r.error()), "Daemon indisponível ou sem permissão de acesso (No such file or directory)");
}

TEST_F(PipeCallTest, RequestLineOverTheLimitIsNotSent) {
  target_.token = std::string(kMaxLine, 't');  // with its line feed one byte too long
  auto r = call(target_, 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), IpcClientError::invalid_reply());
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(PipeCallTest, BusyServiceIsRetriedUntilItAccepts) {
  server_->set_busy(true);
  server_->push({"served\n"});
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    server_->set_busy(false);
  });
  auto r = call(target_, 5s);
  release.join();
  ASSERT_TRUE(r.has_value()) << format_ipc_error(r.error());
  EXPECT_EQ(r->reply, "served\n");
}

TEST_F(PipeCallTest, TimeLimitCoversBusyWaitsSlowRepliesAndRetries) {
  struct Row {
    const char* why;
    std::vector<Step> steps;
    bool busy;
    std::vector<TokenCandidate> fallbacks;
  };
  const std::vector<Row> rows = {
      {"always busy", {}, true, {}},
      {"reply slower than the limit", {{"late\n", 5s}}, false, {}},
      {"a retry with another token still pending", {{"ERR unauthorized\n"}, {"late\n", 5s}}, false, {{"second", "f"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    auto server = std::make_unique<ScriptedPipeServer>(dir_ + "/t.sock");
    for (const Step& s : row.steps) server->push(s);
    if (row.busy) server->set_busy(true);
    IpcTarget t = target_;
    t.endpoints = {server->path()};
    t.fallback_tokens = row.fallbacks;
    auto r = call(t, 300ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(format_ipc_error(r.error()), "Tempo limite do IPC excedido; confira o estado antes de repetir a operação");
  }
}

TEST_F(PipeCallTest, TokenRetryOnlyAfterUnauthorized) {
  struct Row {
    const char* why;
    std::vector<std::string> replies;
    std::size_t fallbacks;
    std::expected<std::string, IpcClientError> result;
    std::vector<std::string> tokens_sent;
  };
  const std::vector<Row> rows = {
      {"second fallback succeeds",
       {"ERR unauthorized\n", "ERR unauthorized\n", "ok\n"},
       2,
       "ok\n",
       {"first-token", "fb-0", "fb-1"}},
      {"every fallback fails: the last error",
       {"ERR unauthorized\n", "ERR unauthorized\n", "broken"},
       2,
       std::unexpected(IpcClientError::invalid_reply()),
       {"first-token", "fb-0", "fb-1"}},
      {"a fallback's other refusal does not stop the retries",
       {"ERR unauthorized\n", "ERR config\n", "ok\n"},
       2,
       "ok\n",
       {"first-token", "fb-0", "fb-1"}},
      {"other refusal of the first token: no retry",
       {"ERR killswitch_active\n"},
       2,
       std::unexpected(IpcClientError::refused("killswitch_active")),
       {"first-token"}},
      {"unauthorized without fallbacks",
       {"ERR unauthorized\n"},
       0,
       std::unexpected(IpcClientError::refused("unauthorized")),
       {"first-token"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    auto server = std::make_unique<ScriptedPipeServer>(dir_ + "/r.sock");
    for (const auto& reply : row.replies) server->push({reply});
    IpcTarget t = target_;
    t.endpoints = {server->path()};
    for (std::size_t i = 0; i < row.fallbacks; ++i) t.fallback_tokens.push_back({fmt::format("fb-{}", i), "label"});
    auto r = call(t, 5s);
    if (row.result) {
      ASSERT_TRUE(r.has_value()) << format_ipc_error(r.error());
      EXPECT_EQ(r->reply, *row.result);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), row.result.error());
    }
    EXPECT_EQ(server->requests(), row.tokens_sent);
  }
}

TEST(PeerCheck, OnlyRootOrOurOwnUserSeesTheToken) {
  EXPECT_TRUE(peer_may_see_token(0, 1000));
  EXPECT_TRUE(peer_may_see_token(1000, 1000));
  EXPECT_FALSE(peer_may_see_token(1001, 1000));
  EXPECT_FALSE(peer_may_see_token(65534, 0));
}

}  // namespace
}  // namespace tervik::client
