#include "safety/safety_endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include <fmt/format.h>

#include "common/unique_fd.hpp"
#include "testing/fake_safety_endpoint.hpp"

namespace tervik::safety {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeSafetyEndpoint;

constexpr std::string_view kParseError = "invalid IPC request: failed to parse control-plane safety JSON response: ";
constexpr std::string_view kValidBody =
    R"({"status":"ok","total_supported_titles":3,"active_killswitches_count":1,)"
    R"("active_killswitches":[{"game_id":"CS2.EXE","enabled":true,"reason":"maintenance","updated_at_ms":17}],)"
    R"("timestamp_ms":1700000000000})";

SafetyStatusResponse valid_response() {
  return {"ok", 3, 1, {{"CS2.EXE", true, "maintenance", 17}}, 1700000000000};
}

std::expected<SafetyStatusResponse, ipc::ServiceError> poll(const std::string& url, SafetyPollLimits limits = {}) {
  asio::io_context io;
  std::optional<std::expected<SafetyStatusResponse, ipc::ServiceError>> result;
  asio::co_spawn(io, poll_safety_status(url, limits), [&](std::exception_ptr e, auto r) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(r));
  });
  io.run();
  return std::move(*result);
}

TEST(SafetyEndpoint, AddressFromControlPlaneUrl) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string address;
  } cases[] = {
      {"https://192.0.2.10", "192.0.2.10", 8080, "192.0.2.10:8080"},
      {"http://192.0.2.10:9000/base", "192.0.2.10", 9000, "192.0.2.10:9000"},
      {" \thttp://http://192.0.2.10:9000\n", "192.0.2.10", 9000, "192.0.2.10:9000"},
      {"http://https://192.0.2.10:1", "192.0.2.10", 1, "192.0.2.10:1"},
      {"https://http://192.0.2.10:1", "http:", 8080, "http::8080"},  // "http://" only before "https://"
      {"HTTP://192.0.2.10", "HTTP:", 8080, "HTTP::8080"},
      {"192.0.2.10:+443", "192.0.2.10", 443, "192.0.2.10:443"},
      {"192.0.2.10:0000000443", "192.0.2.10", 443, "192.0.2.10:443"},
      {"192.0.2.10:65535", "192.0.2.10", 65535, "192.0.2.10:65535"},
      {"192.0.2.10:65536", "192.0.2.10:65536", 8080, "192.0.2.10:65536:8080"},
      {"192.0.2.10:", "192.0.2.10:", 8080, "192.0.2.10::8080"},
      {"192.0.2.10:+", "192.0.2.10:+", 8080, "192.0.2.10:+:8080"},
      {"192.0.2.10:-1", "192.0.2.10:-1", 8080, "192.0.2.10:-1:8080"},
      {"192.0.2.10:++1", "192.0.2.10:++1", 8080, "192.0.2.10:++1:8080"},
      {"192.0.2.10:0", "192.0.2.10", 0, "192.0.2.10:0"},
      {"control.example/a:99", "control.example", 8080, "control.example:8080"},
      {"a:1:2", "a:1", 2, "a:1:2"},
      {"", "", 8080, ":8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto ep = safety_endpoint_address(c.url);
    EXPECT_EQ(ep.host, c.host);
    EXPECT_EQ(ep.port, c.port);
    EXPECT_EQ(ep.address, c.address);
  }
}

TEST(SafetyEndpoint, RequestBytes) {
  EXPECT_EQ(safety_request(safety_endpoint_address("https://192.0.2.10")),
            "GET /v1/games/safety HTTP/1.1\r\nHost: 192.0.2.10:8080\r\nUser-Agent: tervik-svc\r\n"
            "Connection: close\r\nAccept: application/json\r\n\r\n");
}

TEST(SafetyEndpoint, BodyOfReply) {
  EXPECT_EQ(reply_body("HTTP/1.1 503 X\r\nA: b\r\n\r\n{}\r\n\r\nrest"), "{}\r\n\r\nrest");
  EXPECT_EQ(reply_body("{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(reply_body("\r\n\r"), "\r\n\r");
  EXPECT_EQ(reply_body("\r\n\r\n"), "");
}

TEST(SafetyEndpoint, ParseRules) {
  ASSERT_TRUE(parse_safety_status(kValidBody));
  EXPECT_EQ(*parse_safety_status(kValidBody), valid_response());
  const std::string entry_prefix =
      R"({"status":"ok","total_supported_titles":1,"active_killswitches_count":0,"active_killswitches":[)";
  struct Case {
    std::string body;
    std::string error;  // empty: parses
    const char* why;
  } cases[] = {
      {R"({"extra":[1,{"x":null}],"status":"s","total_supported_titles":0,"active_killswitches_count":0,)"
       R"("active_killswitches":[],"timestamp_ms":0,"more":1})",
       "", "unknown keys anywhere"},
      {R"({"status":"s","total_supported_titles":0,"active_killswitches_count":0,"active_killswitches":[]})",
       "missing field `timestamp_ms` at line 1 column 96", "timestamp missing"},
      {std::string(kValidBody) + " \r\n\t", "", "white space after"},
      {std::string(kValidBody) + "{}", "trailing characters at line 1 column 205", "second object"},
      {"", "EOF while parsing a value at line 1 column 0", "empty body"},
      {entry_prefix + R"({"game_id":"a","enabled":true,"reason":"r","updated_at_ms":-1}],"timestamp_ms":0})",
       "invalid value: -1, expected u64 at line 1 column 156", "negative integer"},
      {entry_prefix + R"({"game_id":"a","enabled":true,"reason":"r","updated_at_ms":1.5}],"timestamp_ms":0})",
       "invalid type: floating point, expected u64 at line 1 column 157", "fraction"},
      {entry_prefix + R"({"game_id":"a","enabled":true,"reason":"r","updated_at_ms":1e3}],"timestamp_ms":0})",
       "invalid type: floating point, expected u64 at line 1 column 157", "exponent form"},
      {entry_prefix + R"({"game_id":"a","enabled":1,"reason":"r","updated_at_ms":1}],"timestamp_ms":0})",
       "invalid type: integer, expected a boolean at line 1 column 121", "number for the boolean"},
      {entry_prefix + R"({"game_id":null,"enabled":true,"reason":"r","updated_at_ms":1}],"timestamp_ms":0})",
       "invalid type: null, expected a string at line 1 column 110", "null string"},
      {entry_prefix +
           R"({"game_id":"a","game_id":"b","enabled":true,"reason":"r","updated_at_ms":1}],"timestamp_ms":0})",
       "duplicate field `game_id` at line 1 column 119", "repeated key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = parse_safety_status(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string(kParseError) + c.error);
    }
  }
}

TEST(SafetyEndpoint, ExchangeWithTheEndpoint) {
  FakeSafetyEndpoint endpoint;
  const std::string address = fmt::format("127.0.0.1:{}", endpoint.port());
  struct Case {
    std::string reply;
    std::string error;  // empty: the valid response
    const char* why;
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n\r\n" + std::string(kValidBody), "",
       "an error status with a JSON body"},
      {std::string(kValidBody), "", "only the JSON object"},
      {"", std::string(kParseError) + "EOF while parsing a value at line 1 column 0", "closed without a reply"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}",
       std::string(kParseError) + "trailing characters at line 2 column 1", "chunked coding is not decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    endpoint.set_reply(c.reply);
    const auto r = poll(" http://" + address + "/ignored/path ");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, valid_response());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& request : requests) {
    EXPECT_EQ(request, "GET /v1/games/safety HTTP/1.1\r\nHost: " + address +
                           "\r\nUser-Agent: tervik-svc\r\nConnection: close\r\nAccept: application/json\r\n\r\n");
  }
}

TEST(SafetyEndpoint, SilentAndOversizedRepliesAreBounded) {
  FakeSafetyEndpoint endpoint;
  const std::string address = fmt::format("127.0.0.1:{}", endpoint.port());
  SafetyPollLimits limits;
  limits.receive = 200ms;  // the peer below never answers
  endpoint.set_silent(true);
  auto r = poll(endpoint.url(), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid IPC request: failed reading HTTP response from " + address + ": Connection timed out");

  endpoint.set_silent(false);
  endpoint.set_json(std::string(300 * 1024, ' '));
  r = poll(endpoint.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid IPC request: failed reading HTTP response from " + address + ": reply larger than 262144 bytes");

  // Just under the cap is read whole.
  std::string body(kValidBody);
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  endpoint.set_reply(head + body + std::string(256 * 1024 - head.size() - body.size(), ' '));
  r = poll(endpoint.url());
  ASSERT_TRUE(r) << r.error().message();
}

// A TCP port on loopback that refuses connections: bound, never listening.
struct RefusingPort {
  RefusingPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

TEST(SafetyEndpoint, ConnectFailures) {
  RefusingPort refusing;
  auto r = poll(fmt::format("https://127.0.0.1:{}", refusing.port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("invalid IPC request: cannot connect to control-plane safety endpoint "
                                             "127.0.0.1:{}: Connection refused",
                                             refusing.port));

  // The capitalised scheme stays in the host, which resolves to nothing.
  r = poll("HTTP://127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "invalid IPC request: cannot connect to control-plane safety endpoint HTTP::8080: "))
      << r.error().message();
}

// A listener whose accept queue is full drops further connection attempts, which then never complete: the
// client gives up at its 2-second connect limit.
TEST(SafetyEndpoint, ConnectTimesOutOnAFullBacklog) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const auto r = poll(fmt::format("127.0.0.1:{}", ntohs(a.sin_port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("invalid IPC request: timeout connecting to control-plane safety endpoint 127.0.0.1:{}",
                        ntohs(a.sin_port)));
}

}  // namespace
}  // namespace tervik::safety
