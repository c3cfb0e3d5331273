// The control-plane commands against a recording stand-in of the HTTPS seam, and the libcurl client against
// a one-shot HTTP server on 127.0.0.1.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/curl_control_plane.hpp"
#include "client/one_shot_http_test.hpp"
#include "client/page_commands.hpp"
#include "control/builtin_defaults.hpp"
#include "json/reader.hpp"

namespace tervik::client {
namespace {

namespace asio = boost::asio;

struct RecordingControlPlane final : ControlPlaneHttp {
  asio::awaitable<std::expected<HttpReply, std::string>> exchange(const HttpExchange& request) override {
    seen.push_back(request);
    co_return reply;
  }
  std::vector<HttpExchange> seen;
  std::expected<HttpReply, std::string> reply = HttpReply{503, R"({"status":"degraded"} )"};
};

struct Fixture {
  explicit Fixture(MapEnvironment e) : env(std::move(e)), ctx(env, blocking, plane) {}
  CommandAnswer run(const std::string& name, const std::string& args) {
    auto doc = json::parse_json(args);
    asio::io_context io;
    std::optional<CommandAnswer> out;
    asio::co_spawn(io, run_page_command(ctx, name, CommandPayload{&*doc}), [&](std::exception_ptr e, CommandAnswer a) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(a));
    });
    io.run();
    return std::move(*out);
  }
  MapEnvironment env;
  BlockingExecutor blocking{1};
  std::shared_ptr<RecordingControlPlane> plane = std::make_shared<RecordingControlPlane>();
  ClientContext ctx;
};

TEST(ControlCommands, SlaStatusPassesAnyJsonReplyAndPrefixesConnectionFailures) {
  Fixture f({{"TERVIK_CONTROL_URL", "http://127.0.0.1:9//"}});
  EXPECT_EQ(f.run("get_sla_status", "{}").value(), R"({"status":"degraded"})");
  ASSERT_EQ(f.plane->seen.size(), 1u);
  EXPECT_EQ(f.plane->seen[0].url, "http://127.0.0.1:9/v1/sla/status");
  EXPECT_EQ(f.plane->seen[0].method, "GET");
  EXPECT_TRUE(f.plane->seen[0].headers.empty());

  f.plane->reply = std::unexpected(std::string("Couldn't connect to server"));
  EXPECT_EQ(f.run("get_sla_status", "{}").error(),
            "Falha ao conectar no Control Plane (http://127.0.0.1:9//): Couldn't connect to server");
  f.plane->reply = HttpReply{200, "{} x"};
  EXPECT_TRUE(f.run("get_sla_status", "{}").error().starts_with("trailing characters")) << "the reader's own text";
}

// With TERVIK_CONTROL_URL unset (or not text) the client calls the one endpoint the build names, the same the
// service calls, and never a host of its own.
TEST(ControlCommands, WithoutTheVariableTheBuildsEndpointIsCalled) {
  const std::string want = std::string(TERVIK_BUILTIN_CONTROL_URL) + "/v1/sla/status";
  ASSERT_EQ(control::kBuiltinControlUrl, TERVIK_BUILTIN_CONTROL_URL);
  Fixture unset({});
  ASSERT_TRUE(unset.run("get_sla_status", "{}").has_value());
  Fixture not_text({{"TERVIK_CONTROL_URL", "\xff\xfe"}});
  ASSERT_TRUE(not_text.run("get_sla_status", "{}").has_value());
  for (auto* f : {&unset, &not_text}) {
    ASSERT_EQ(f->plane->seen.size(), 1u);
    EXPECT_EQ(f->plane->seen[0].url, want);
  }
}

TEST(ControlCommands, ErasureBodyBearerAndAHeaderBreakingToken) {
  Fixture f({{"TERVIK_CONTROL_URL", ""}});
  EXPECT_TRUE(f.run("request_privacy_erasure", R"({"identifier":"u1"})").has_value());
  ASSERT_EQ(f.plane->seen.size(), 1u);
  EXPECT_EQ(f.plane->seen[0].url, "/v1/privacy/erasure");
  EXPECT_EQ(f.plane->seen[0].body, R"({"identifier":"u1","reason":"user_request"})");
  EXPECT_EQ(f.plane->seen[0].headers.size(), 1u) << "no Authorization without a token";

  EXPECT_TRUE(f.run("request_privacy_erasure", R"({"identifier":"u1","reason":"","token":""})").has_value());
  EXPECT_EQ(f.plane->seen[1].body, R"({"identifier":"u1","reason":""})");
  EXPECT_EQ(f.plane->seen[1].headers.back(), (std::pair<std::string, std::string>{"Authorization", "Bearer "}));

  for (const char* token : {"abc\r\nX-Evil: 1", "abc\nX", "abc\r"}) {
    SCOPED_TRACE(token);
    std::string args = R"({"identifier":"u1","token":")";
    for (const char* c = token; *c; ++c)
      args += *c == '\r' ? std::string("\\r") : *c == '\n' ? "\\n" : std::string(1, *c);
    args += "\"}";
    EXPECT_EQ(f.run("request_privacy_erasure", args).error(), "Token inválido");
  }
  EXPECT_EQ(f.plane->seen.size(), 2u) << "a refused token never reaches the HTTPS client";
}

std::expected<HttpReply, std::string> curl_exchange(HttpExchange ex) {
  BlockingExecutor blocking(1);
  CurlControlPlane plane(blocking);
  asio::io_context io;
  std::optional<std::expected<HttpReply, std::string>> out;
  asio::co_spawn(io, plane.exchange(ex), [&](std::exception_ptr e, std::expected<HttpReply, std::string> r) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  });
  io.run();
  return std::move(*out);
}

TEST(CurlControlPlane, ReadsTheReplyAndCapsItsSize) {
  {
    OneShotHttp server("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
    auto r = curl_exchange({.method = "POST",
                            .url = "http://127.0.0.1:" + std::to_string(server.port) + "/v1/routing/session",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = "{}"});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 403u);
    EXPECT_EQ(r->body, "no");
  }
  {
    const std::string big(kMaxControlReply + 1, 'x');
    OneShotHttp server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                       "\r\nConnection: close\r\n\r\n" + big);
    auto r = curl_exchange({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(server.port) + "/"});
    ASSERT_FALSE(r.has_value());
  }
  auto bad = curl_exchange({.method = "GET", .url = "http://127.0.0.1:1/", .headers = {{"Authorization", "a\r\nb"}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "cabeçalho HTTP inválido");
}

}  // namespace
}  // namespace tervik::client
