// The route benchmark's connection against a scripted service socket: how reply lines are read, the reply cap
// and the time bound, and what later exchanges see after the service has gone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "bench/ipc_connection.hpp"
#include "common/temp_dir_for_test.hpp"
#include "testing/scripted_pipe_server.hpp"

namespace tervik::bench {
namespace {

namespace asio = boost::asio;
using tervik::testing::ScriptedPipeServer;
namespace fs = std::filesystem;
using Result = std::expected<ipc::IpcResponse, ipc::ServiceError>;

constexpr const char* kPong = R"({"type":"pong","version":"3.0.1"})";

class BenchIpc : public ::testing::Test {
 protected:
  BenchIpc() : server_((dir_.path() / "s.sock").string()) {}

  BenchIpcConnection connect() {
    auto c = BenchIpcConnection::connect(io_.get_executor(), {"svc", server_.path()}, SecretString("tok"));
    EXPECT_TRUE(c.has_value()) << c.error();
    return std::move(*c);
  }
  Result exchange(BenchIpcConnection& c, std::chrono::milliseconds limit = kExchangeLimit) {
    std::optional<Result> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          const ipc::IpcRequest ping{ipc::IpcRequest::Ping{}};
          out = co_await c.exchange(ping, limit);
        },
        asio::detached);
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  TempDirForTest dir_;
  ScriptedPipeServer server_;
  asio::io_context io_;
};

TEST_F(BenchIpc, ReplyLinesAsTheServiceMayWriteThem) {
  const std::string large = std::string(R"({"type":"ok","message":")") + std::string(400'000, 'm') + "\"}";
  struct Row {
    const char* why;
    std::string reply;
    const char* type;  // nullptr: the exchange fails
    std::string error;
  };
  const Row rows[] = {
      {"one line", std::string(kPong) + "\n", "pong", ""},
      {"blank lines first", "\n  \r\n\t\n" + std::string(kPong) + "\n", "pong", ""},
      {"last line without a line feed", kPong, "pong", ""},
      {"several hundred kilobytes", large + "\n", "ok", ""},
      {"closed without a reply", "", nullptr, "I/O error: unexpected end of file"},
      {"only blank lines", "\n\n", nullptr, "I/O error: unexpected end of file"},
      {"not a reply", "{\"type\":\"nope\"}\n", nullptr, "JSON (de)serialization error: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    server_.push({r.reply});
    auto c = connect();
    const Result got = exchange(c);
    if (r.type != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(ipc::ipc_response_type(*got), r.type);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(r.error)) << got.error().message();
    }
  }
  // The request line is the envelope with the token.
  EXPECT_EQ(server_.requests().front(), R"({"token":"tok","request":{"type":"ping"}})");
}

TEST_F(BenchIpc, AfterTheServiceClosesEveryLaterExchangeFails) {
  server_.push({std::string(kPong) + "\n"});
  auto c = connect();
  ASSERT_TRUE(exchange(c).has_value());
  for (int i = 0; i < 2; ++i) {
    const Result later = exchange(c);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind(), ipc::ServiceErrorKind::Io) << later.error().message();
  }
  EXPECT_EQ(server_.connections(), 1u) << "nothing reconnects";
}

TEST_F(BenchIpc, BoundAndCapCloseTheConnection) {
  // No reply within the bound: the exchange fails, and so does the next even though the late reply arrives.
  server_.push({std::string(kPong) + "\n", std::chrono::milliseconds(3000)});
  auto slow = connect();
  const Result timed_out = exchange(slow, std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "I/O error: no reply within 200 ms");
  const Result after = exchange(slow);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "I/O error: the connection was closed after an earlier failure");

  // A reply line longer than the cap is refused without being held whole. The bound is wide: reading 16 MiB
  // under the sanitizers on a busy machine may take longer than a service's reply is given.
  server_.push({std::string(kMaxReplyBytes + 10, ' ') + kPong + "\n"});
  auto flood = connect();
  const Result capped = exchange(flood, std::chrono::minutes(5));
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message(), "I/O error: reply line longer than 16777216 bytes");
}

TEST(BenchIpcStart, TokenAndEndpointFromTheCommandLine) {
  TempDirForTest dir;
  std::ofstream(dir.path() / "a.token") << "  first-token \n";
  std::ofstream(dir.path() / "b.token") << "second\n\n  ";
  fs::create_directories(dir.path() / "Halvora");
  std::ofstream(dir.path() / "Halvora" / "tervik.token") << "default-token";
  const MapEnvironment env{{"ProgramData", dir.path().string()}};
  const std::string a = (dir.path() / "a.token").string();
  const std::string b = (dir.path() / "b.token").string();
  struct Row {
    BenchOptions options;
    std::string token;
  };
  const Row rows[] = {
      {{{"token-file", a}}, "first-token"},
      {{{"token-file", a}, {"token-file", b}}, "second"},
      {{{"token-file", a}, {"token-file", std::nullopt}}, "default-token"},
      {{}, "default-token"},
  };
  for (const Row& r : rows) {
    auto t = read_ipc_token(r.options, env);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->expose(), r.token);
  }
  const std::string missing = (dir.path() / "none").string();
  EXPECT_EQ(read_ipc_token({{"token-file", missing}}, env),
            std::unexpected("IPC token " + missing + ": No such file or directory"));

  EXPECT_EQ(ipc_endpoint({}).socket_path, "/run/tervik/tervik.sock");
  EXPECT_EQ(ipc_endpoint({{"socket", "/tmp/x.sock"}}).socket_path, "/tmp/x.sock");
  EXPECT_EQ(ipc_endpoint({{"socket", "/tmp/x.sock"}, {"pipe", "\\\\.\\pipe\\Other"}}).socket_path,
            "/run/tervik/Other.sock")
      << "the later of the two counts";
  const IpcEndpoint bad = ipc_endpoint({{"pipe", "no/such"}});
  EXPECT_EQ(bad.socket_path, "");
  asio::io_context io;
  EXPECT_EQ(BenchIpcConnection::connect(io.get_executor(), bad, SecretString("t")).error(),
            "IPC no/such: I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tervik::bench
