#include "client/ipc_token.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include <filesystem>
#include <fstream>

namespace tervik::client {
namespace {
namespace fs = std::filesystem;

class TokenLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/tvk-tok-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

TEST(TokenEndpoints, SocketPathFromTheEnvironment) {
  struct Row {
    MapEnvironment env;
    std::string endpoint;
  };
  const Row rows[] = {
      {{}, "/run/tervik/tervik.sock"},
      {{{"TERVIK_IPC_PIPE", "/tmp/x/svc.sock"}}, "/tmp/x/svc.sock"},
      {{{"TERVIK_IPC_PIPE", " /tmp/untrimmed "}}, " /tmp/untrimmed "},
      {{{"TERVIK_IPC_PIPE", "\\\\.\\pipe\\TervikIpc"}}, "/run/tervik/TervikIpc.sock"},
      {{{"TERVIK_IPC_PIPE", ""}}, ""},
      {{{"TERVIK_IPC_SOCKET", "/srv/t.sock"}}, "/srv/t.sock"},
      {{{"TERVIK_IPC_PIPE", "/a.sock"}, {"TERVIK_IPC_SOCKET", "/b.sock"}}, "/b.sock"},
      {{{"TERVIK_IPC_PIPE", "\xff"}}, "/run/tervik/tervik.sock"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ipc_pipe_name(r.env), std::vector<std::string>{r.endpoint});
  }
}

TEST(TokenCandidates, OrderOfTheFilesRead) {
  MapEnvironment env{{"ProgramData", "/pd"}};
  const auto list = ipc_token_candidates(env, {"/sock/dir/svc.sock"}, fs::path("/opt/tervik/bin/tervik-ui"));
  const std::vector<fs::path> expected = {
      "/sock/dir/ipc.token",    "/sock/dir/tervik.token",   "/pd/Halvora/tervik.token",
      "/pd/Halvora/ipc.token",  "/var/lib/halvora/tervik.token", "/var/lib/halvora/ipc.token",
      "/opt/tervik/bin/tervik.token", "/opt/tervik/bin/ipc.token", "/run/tervik/ipc.token",
      "/run/tervik/tervik.token"};
  EXPECT_EQ(list, expected);

  MapEnvironment only{{"TERVIK_IPC_TOKEN_FILE", ""}, {"ProgramData", "/pd"}};
  EXPECT_EQ(ipc_token_candidates(only, {"/s/x.sock"}, std::nullopt), std::vector<fs::path>{""})
      << "a set TERVIK_IPC_TOKEN_FILE, even empty, is the only file";
  MapEnvironment none;
  EXPECT_EQ(ipc_token_candidates(none, {"svc.sock"}, std::nullopt).front(), "/var/lib/halvora/tervik.token")
      << "a bare socket name has no folder to look in";
}

TEST_F(TokenLookup, FoundTokensInOrderWithoutBlanksOrRepeats) {
  const auto blank = write("a/tervik.token", " \n\t");
  const auto first = write("b/tervik.token", "  tok-one\n");
  const auto same = write("c/ipc.token", "tok-one");
  const auto second = write("d/tervik.token", "tok-two");
  const auto bad = write("e/tervik.token", "\xff\xfe");
  MapEnvironment env{{"TERVIK_IPC_TOKEN", "  tok-env  "}};
  const auto t =
      resolve_ipc_token_from(env, {"/s.sock"}, {dir_ / "missing", blank, first, same, bad, second, dir_});
  EXPECT_EQ(t.token, "tok-one");
  EXPECT_EQ(t.token_source, first.string());
  const std::vector<TokenCandidate> rest = {{"tok-two", second.string()}, {"tok-env", std::string(kEnvTokenLabel)}};
  EXPECT_EQ(t.fallback_tokens, rest);
  EXPECT_EQ(t.endpoints, std::vector<std::string>{"/s.sock"});
}

TEST_F(TokenLookup, EnvironmentTokenRanksLastAndIsDroppedWhenAFileHoldsIt) {
  const auto file = write("t/tervik.token", "shared-token");
  MapEnvironment env{{"TERVIK_IPC_TOKEN", "shared-token"}};
  auto t = resolve_ipc_token_from(env, {"/s.sock"}, {file});
  EXPECT_EQ(t.token_source, file.string());
  EXPECT_TRUE(t.fallback_tokens.empty());

  auto only_env = resolve_ipc_token_from(env, {"/s.sock"}, {dir_ / "missing"});
  EXPECT_EQ(only_env.token, "shared-token");
  EXPECT_EQ(only_env.token_source, kEnvTokenLabel);
}

TEST_F(TokenLookup, NothingFoundUsesTheBuildsDevelopmentToken) {
  MapEnvironment env{{"TERVIK_IPC_TOKEN_FILE", (dir_ / "missing").string()}, {"TERVIK_IPC_TOKEN", "   "}};
  const auto t = resolve_ipc_token(env, std::nullopt);
  EXPECT_EQ(t.token, development_token());
  EXPECT_EQ(t.token_source, "Padrão de desenvolvimento • configure TERVIK_IPC_TOKEN");
  EXPECT_TRUE(t.fallback_tokens.empty());
  EXPECT_EQ(development_token().size(), 16u);
}

TEST_F(TokenLookup, TokenFileVariableIsTheOnlyFileRead) {
  const auto named = write("named.token", "from-named");
  MapEnvironment env{{"TERVIK_IPC_TOKEN_FILE", named.string()}, {"ProgramData", dir_.string()}};
  write("Halvora/tervik.token", "from-programdata");
  const auto t = resolve_ipc_token(env, std::nullopt);
  EXPECT_EQ(t.token, "from-named");
  EXPECT_TRUE(t.fallback_tokens.empty());
}

TEST_F(TokenLookup, AsyncLookupRunsOnThePoolAndResumesOnTheCaller) {
  const auto named = write("named.token", "pool-token");
  MapEnvironment env{{"TERVIK_IPC_TOKEN_FILE", named.string()}};
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  std::thread::id read_on, resumed_on;
  std::optional<IpcTarget> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got = co_await resolve_ipc_token_on(blocking.get_executor(), env, std::nullopt);
        resumed_on = std::this_thread::get_id();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  boost::asio::post(blocking, [&] { read_on = std::this_thread::get_id(); });
  io.run();
  blocking.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->token, "pool-token");
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_NE(read_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tervik::client
