#include "client/pipe_call.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "client/pipe_transport.hpp"
#include "testing/scripted_pipe_server.hpp"
#include "testing/thread_state.hpp"
#include "testing/wait.hpp"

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
  for (const char* slow :
       {"start_game_session", "stop_game_session", "migrate_game_session", "set_route_profile", "set_route_preferences",
        "get_datapath_stats", "get_security_events", "list_physical_interfaces"}) {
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
  EXPECT_EQ(format_ipc_error(IpcClientError::refused("killswitch_active")),
            "Daemon recusou a operação (killswitch_active)");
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
  // The service accepts once the caller sleeps: it runs until a refused connect sends it into its pause.
  const pid_t caller = ::gettid();
  std::thread release([&] {
    (void)tervik::testing::eventually([&] { return tervik::testing::thread_state(caller) == 'S'; });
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
    EXPECT_EQ(format_ipc_error(r.error()),
              "Tempo limite do IPC excedido; confira o estado antes de repetir a operação");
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

namespace tervik::client {
namespace {

// A service socket owned by another user: the client connects, sees the peer's uid and sends nothing.
TEST(PeerCheck, TokenIsNotSentToASocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the other end as another user";
  std::string tmpl = "/tmp/tvk-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  ::chmod(tmpl.c_str(), 0777);
  const std::string path = tmpl + "/other.sock";

  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user's "service": accepts one client and reports how many bytes it was sent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    ::chmod(path.c_str(), 0666);
    (void)!::write(ready[1], "r", 1);
    const int c = ::accept(fd, nullptr, nullptr);
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t total = 0, n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) total += n;
    (void)!::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  IpcTarget target;
  target.endpoints = {path};
  target.token = "secret-token-abc";
  auto result = call(target, 5s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(format_ipc_error(result.error()), "Daemon indisponível ou sem permissão de acesso (Permission denied)");

  ssize_t received = -1;
  ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "not a byte of the request, token included, reached the other user";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(report[0]);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tervik::client
