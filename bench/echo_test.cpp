// The echo responder as operators run it: the real program on 127.0.0.1, announced port, plain and prefixed
// replies, and the start failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "bench/echo.hpp"
#include "common/temp_dir_for_test.hpp"
#include "common/unique_fd.hpp"
#include "testing/program_run.hpp"

namespace tervik::bench {
namespace {

using tervik::testing::ProgramRun;

// A UDP socket on 127.0.0.1 with an ephemeral port.
struct Client {
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in local{};
  Client() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof local;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  }
  // Sends to 127.0.0.1:port and waits for one reply.
  std::optional<std::string> ask(std::uint16_t port, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return std::nullopt;
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return std::nullopt;
    std::string buf(70'000, '\0');
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
};

std::uint16_t announced_port(ProgramRun& echo) {
  EXPECT_TRUE(echo.wait_for_stdout("\n")) << echo.stderr_text();
  const std::string out = echo.stdout_text();
  EXPECT_TRUE(out.starts_with("ECHO_PORT ")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "the announcement is the only output";
  return static_cast<std::uint16_t>(std::stoul(out.substr(10)));
}

TEST(EchoResponder, AnswersOnLoopbackWithTheBytesItGot) {
  TempDirForTest dir;
  ProgramRun echo(TERVIK_BENCH_PATH, {"echo", "--bind", "127.0.0.1:0", "--announce"}, {}, dir.path().string());
  const std::uint16_t port = announced_port(echo);
  ASSERT_NE(port, 0);
  EXPECT_EQ(echo.stderr_text(), "") << "no banner with --announce";
  Client c;
  const std::string probe("\x00\x00\x00\x00\x00\x00\x00\x07", 8);
  EXPECT_EQ(c.ask(port, probe), probe);
  EXPECT_EQ(c.ask(port, ""), "") << "an empty datagram comes back empty";
  const std::string big(60'000, 'z');
  EXPECT_EQ(c.ask(port, big), big);
}

TEST(EchoResponder, PrefixesTheSenderAddress) {
  TempDirForTest dir;
  // --announce followed by a non-option still counts as the flag.
  ProgramRun echo(TERVIK_BENCH_PATH, {"echo", "--prefix-source", "--bind", "127.0.0.1:0", "--announce", "x"}, {},
                  dir.path().string());
  const std::uint16_t port = announced_port(echo);
  Client c;
  const std::string sender = "127.0.0.1:" + std::to_string(ntohs(c.local.sin_port));
  const std::string probe = "12345678";
  const auto reply = c.ask(port, probe);
  EXPECT_EQ(reply, "ECHO src=" + sender + " " + probe);
  EXPECT_EQ(c.ask(port, ""), "ECHO src=" + sender + " ");
}

TEST(EchoResponder, WithoutAnnounceTheBannerGoesToStandardError) {
  TempDirForTest dir;
  ProgramRun echo(TERVIK_BENCH_PATH, {"echo", "--bind", "127.0.0.1:0"}, {}, dir.path().string());
  for (int i = 0; i < 3000 && echo.stderr_text().find('\n') == std::string::npos; ++i) {
    ASSERT_FALSE(echo.wait(std::chrono::milliseconds(10))) << echo.stderr_text();
  }
  const std::string banner = echo.stderr_text();
  EXPECT_TRUE(banner.starts_with("echo responder on 127.0.0.1:")) << banner;
  EXPECT_EQ(echo.stdout_text(), "");
  const auto port = static_cast<std::uint16_t>(std::stoul(banner.substr(banner.rfind(':') + 1)));
  Client c;
  EXPECT_EQ(c.ask(port, "hi"), "hi");
}

TEST(EchoResponder, StartFailuresEndWithStatusOne) {
  TempDirForTest dir;
  ProgramRun first(TERVIK_BENCH_PATH, {"echo", "--bind", "127.0.0.1:0", "--announce"}, {}, dir.path().string());
  const std::uint16_t port = announced_port(first);
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  struct Row {
    std::string bind;
    std::string err_prefix;
  };
  const Row rows[] = {
      {taken, "tervik-bench echo: bind " + taken + ": "},
      {"no-such-host.invalid:7", "tervik-bench echo: bind no-such-host.invalid:7: "},
      {"127.0.0.1", "tervik-bench echo: bind 127.0.0.1: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bind);
    TempDirForTest out;
    ProgramRun second(TERVIK_BENCH_PATH, {"echo", "--bind", r.bind, "--announce"}, {}, out.path().string());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_TRUE(second.stderr_text().starts_with(r.err_prefix)) << second.stderr_text();
    EXPECT_EQ(second.stdout_text(), "");
  }
}

TEST(EchoResponder, AddressTextOfBothFamilies) {
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(50000);
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(echo_address_text(reinterpret_cast<sockaddr*>(&a4)), "127.0.0.1:50000");
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(443);
  a6.sin6_addr = in6addr_loopback;
  EXPECT_EQ(echo_address_text(reinterpret_cast<sockaddr*>(&a6)), "[::1]:443");
  ::inet_pton(AF_INET6, "fe80::1", &a6.sin6_addr);
  a6.sin6_scope_id = 2;
  EXPECT_EQ(echo_address_text(reinterpret_cast<sockaddr*>(&a6)), "[fe80::1%2]:443");
}

}  // namespace
}  // namespace tervik::bench
