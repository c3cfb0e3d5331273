#include "supervision/direct_probe.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/unique_fd.hpp"
#include "routing/ipv4.hpp"
#include "testing/netns.hpp"

namespace tervik::supervision {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using OutcomeKind = DirectOutcome::Kind;

constexpr std::uint32_t kLoopback = routing::ipv4(127, 0, 0, 1);
// Long enough for loopback on a busy machine; the silent cases wait for it in full.
constexpr std::chrono::nanoseconds kShortLimit = 300ms;

asio::awaitable<void> store(asio::awaitable<DirectOutcome> op, std::optional<DirectOutcome>* out) {
  *out = co_await std::move(op);
}

// Runs the probe on `io` (with whatever else runs there) until it has its outcome.
DirectOutcome run_probe(asio::io_context& io, asio::awaitable<DirectOutcome> op) {
  std::optional<DirectOutcome> out;
  io.restart();  // a previous run may have run out of work
  asio::co_spawn(io, store(std::move(op), &out), asio::detached);
  while (!out && io.run_one_for(10s) > 0) {
  }
  EXPECT_TRUE(out.has_value()) << "the probe never ended";
  return out.value_or(DirectOutcome{});
}

// What the UDP responder does with each request.
enum class Echo : std::uint8_t { Exact, OneByteChangedThenExact, OneByteChanged, LongerWithSamePrefix, Silent };

struct Responder {
  explicit Responder(asio::io_context& io) : socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  [[nodiscard]] routing::Ipv4Endpoint endpoint() const { return {kLoopback, socket.local_endpoint().port()}; }
  asio::ip::udp::socket socket;
  std::atomic<int> requests{0};
  std::vector<std::uint8_t> last;
};

asio::awaitable<void> respond(Responder* r, Echo mode) {
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n =
        co_await r->socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++r->requests;
    r->last.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<std::uint8_t> reply = r->last;
    auto send = [&](const std::vector<std::uint8_t>& d) { r->socket.send_to(asio::buffer(d), from, 0, ec); };
    switch (mode) {
      case Echo::Exact:
        send(reply);
        break;
      case Echo::OneByteChangedThenExact:
        reply[23] ^= 1;
        send(reply);
        send(r->last);
        break;
      case Echo::OneByteChanged:
        reply[8] ^= 0x80;
        send(reply);
        break;
      case Echo::LongerWithSamePrefix:
        reply.push_back(0);
        send(reply);
        break;
      case Echo::Silent:
        break;
    }
  }
}

TEST(DirectProbe, UdpEchoCountsOnlyTheExactEcho) {
  struct Row {
    Echo mode;
    OutcomeKind outcome;
    const char* why;
  };
  const Row rows[] = {
      {Echo::Exact, OutcomeKind::Measured, "the responder returns the request"},
      {Echo::OneByteChangedThenExact, OutcomeKind::Measured, "a broken echo is skipped for the right one"},
      {Echo::OneByteChanged, OutcomeKind::TimedOut, "only a broken echo"},
      {Echo::LongerWithSamePrefix, OutcomeKind::TimedOut, "25 bytes that start with the request"},
      {Echo::Silent, OutcomeKind::TimedOut, "no answer"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    asio::io_context io;
    Responder responder(io);
    asio::co_spawn(io, respond(&responder, r.mode), asio::detached);
    const DirectOutcome got = run_probe(io, probe_udp_echo(responder.endpoint(), kLoopback, 0, kShortLimit));
    EXPECT_EQ(got.kind, r.outcome);
    if (got.kind == OutcomeKind::Measured) {
      EXPECT_GT(got.rtt, 0ns);
      EXPECT_LT(got.rtt, kShortLimit);
    }
    EXPECT_EQ(responder.requests.load(), 1);
    ASSERT_EQ(responder.last.size(), echo_wire::kRequest);
    EXPECT_TRUE(std::equal(echo_wire::kMagic.begin(), echo_wire::kMagic.end(), responder.last.begin()));
  }
}

TEST(DirectProbe, UdpEchoRequestsCarryFreshRandomBytes) {
  asio::io_context io;
  Responder responder(io);
  asio::co_spawn(io, respond(&responder, Echo::Exact), asio::detached);
  ASSERT_EQ(run_probe(io, probe_udp_echo(responder.endpoint(), std::nullopt, 0, kShortLimit)).kind,
            OutcomeKind::Measured);
  const auto first = responder.last;
  ASSERT_EQ(run_probe(io, probe_udp_echo(responder.endpoint(), std::nullopt, 0, kShortLimit)).kind,
            OutcomeKind::Measured);
  EXPECT_NE(first, responder.last);
}

TEST(DirectProbe, UdpEchoFailures) {
  asio::io_context io;
  // A port nobody listens on: the port-unreachable answer fails the receive.
  asio::ip::udp::socket closed(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const routing::Ipv4Endpoint nobody{kLoopback, closed.local_endpoint().port()};
  closed.close();
  EXPECT_EQ(run_probe(io, probe_udp_echo(nobody, kLoopback, 0, kShortLimit)).kind, OutcomeKind::Failed);

  Responder responder(io);
  asio::co_spawn(io, respond(&responder, Echo::Exact), asio::detached);
  // A source address this machine does not have cannot be bound.
  EXPECT_EQ(run_probe(io, probe_udp_echo(responder.endpoint(), routing::ipv4(192, 0, 2, 1), 0, kShortLimit)).kind,
            OutcomeKind::Failed);
  // A refused pinning fails before anything is sent.
  EXPECT_EQ(run_probe(io, probe_udp_echo(responder.endpoint(), kLoopback, 999'999, kShortLimit)).kind,
            OutcomeKind::Failed);
  EXPECT_EQ(responder.requests.load(), 0);
  // Pinned to the loopback interface it works.
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_EQ(run_probe(io, probe_udp_echo(responder.endpoint(), kLoopback, lo, kShortLimit)).kind,
            OutcomeKind::Measured);
}

TEST(DirectProbe, TcpConnectTiming) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const routing::Ipv4Endpoint open{kLoopback, listener.local_endpoint().port()};
  const DirectOutcome accepted = run_probe(io, probe_tcp_syn(open, kLoopback, 0, kShortLimit));
  EXPECT_EQ(accepted.kind, OutcomeKind::Measured);
  EXPECT_GT(accepted.rtt, 0ns);

  // A closed port answers with a reset: that is the target's answer, so it is measured too.
  asio::ip::tcp::acceptor gone(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const routing::Ipv4Endpoint closed{kLoopback, gone.local_endpoint().port()};
  gone.close();
  EXPECT_EQ(run_probe(io, probe_tcp_syn(closed, std::nullopt, 0, kShortLimit)).kind, OutcomeKind::Measured);

  EXPECT_EQ(run_probe(io, probe_tcp_syn(open, routing::ipv4(192, 0, 2, 1), 0, kShortLimit)).kind, OutcomeKind::Failed);
  EXPECT_EQ(run_probe(io, probe_tcp_syn(open, kLoopback, 999'999, kShortLimit)).kind, OutcomeKind::Failed);
}

TEST(DirectProbe, TcpTargetThatDropsTheSynTimesOut) {
  // A listener whose accept queue is full drops further SYNs.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(kLoopback);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const routing::Ipv4Endpoint target{kLoopback, ntohs(addr.sin_port)};

  asio::io_context io;
  // Fill the queue with connections nobody accepts.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    (void)::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    held.push_back(std::move(c));
  }
  EXPECT_EQ(run_probe(io, probe_tcp_syn(target, kLoopback, 0, kShortLimit)).kind, OutcomeKind::TimedOut);
}

// The ICMP seam as a script: what the system answers and what it was asked.
class ScriptedIcmp final : public platform::IcmpEcho {
 public:
  explicit ScriptedIcmp(platform::IcmpEchoResult answer) : answer_(answer) {}
  platform::IcmpEchoResult echo(std::uint32_t source, std::uint32_t target, ByteSpan data,
                                std::chrono::milliseconds timeout) override {
    this->source = source;
    this->target = target;
    this->data.assign(data.begin(), data.end());
    this->timeout = timeout;
    ++calls;
    return answer_;
  }
  std::uint32_t source = 0, target = 0;
  std::vector<std::uint8_t> data;
  std::chrono::milliseconds timeout{0};
  int calls = 0;

 private:
  platform::IcmpEchoResult answer_;
};

TEST(DirectProbe, IcmpOutcomesFromTheSeam) {
  using R = platform::IcmpEchoResult;
  struct Row {
    R answer;
    OutcomeKind outcome;
  };
  const Row rows[] = {{{R::Kind::Reply, {}}, OutcomeKind::Measured},
                      {{R::Kind::TimedOut, {}}, OutcomeKind::TimedOut},
                      {{R::Kind::Failed, std::make_error_code(std::errc::permission_denied)}, OutcomeKind::Failed}};
  const auto blocking = std::make_shared<BlockingExecutor>(1);
  for (const Row& r : rows) {
    asio::io_context io;
    const auto icmp = std::make_shared<ScriptedIcmp>(r.answer);
    const DirectOutcome got = run_probe(
        io, probe_icmp_echo(routing::ipv4(198, 51, 100, 7), kLoopback, kDirectProbeTimeout, {icmp, blocking}));
    EXPECT_EQ(got.kind, r.outcome);
    EXPECT_EQ(icmp->calls, 1);
    EXPECT_EQ(icmp->target, routing::ipv4(198, 51, 100, 7));
    EXPECT_EQ(icmp->source, kLoopback);
    EXPECT_EQ(icmp->timeout, 800ms);
    EXPECT_EQ(icmp->data.size(), echo_wire::kIcmpData);
  }
  // Whole milliseconds, at least one.
  asio::io_context io;
  const auto icmp = std::make_shared<ScriptedIcmp>(R{R::Kind::TimedOut, {}});
  (void)run_probe(io, probe_icmp_echo(kLoopback, std::nullopt, 999us, {icmp, blocking}));
  EXPECT_EQ(icmp->timeout, 1ms);
  EXPECT_EQ(icmp->source, 0u);
}

TEST(DirectProbe, IcmpOverTheSystemSocketWhereAllowed) {
  // Whether this user may open ICMP datagram sockets is the system's setting (net.ipv4.ping_group_range).
  UniqueFd allowed(::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP));
  std::shared_ptr<platform::IcmpEcho> icmp = platform::make_system_icmp_echo();
  const auto blocking = std::make_shared<BlockingExecutor>(1);
  asio::io_context io;
  const DirectOutcome got = run_probe(io, probe_icmp_echo(kLoopback, std::nullopt, 2s, {icmp, blocking}));
  EXPECT_EQ(got.kind, allowed ? OutcomeKind::Measured : OutcomeKind::Failed)
      << (allowed ? "ICMP sockets allowed" : "ICMP sockets refused");
  const auto direct = icmp->echo(0, kLoopback, ByteSpan{}, 2s);
  EXPECT_EQ(direct.kind, allowed ? platform::IcmpEchoResult::Kind::Reply : platform::IcmpEchoResult::Kind::Failed);
  if (!allowed) {
    EXPECT_TRUE(direct.error);
  }
}

// In a namespace of its own the test sets who may open ICMP sockets, so both answers of the system are seen
// whatever the host allows.
TEST(DirectProbe, IcmpSocketsAllowedOrRefusedBySystemSetting) {
  std::string why;
  auto pair = testing::NetnsPair::create(why);
  if (!pair) GTEST_SKIP() << why;
  const auto server = pair->server_ip();
  const std::uint32_t server_ip = routing::ipv4(server[0], server[1], server[2], server[3]);
  const std::uint32_t nobody = routing::ipv4(server[0], server[1], server[2], 77);  // on the link, but no such host
  struct Row {
    const char* range;
    std::uint32_t target;
    OutcomeKind outcome;
    const char* why;
  };
  const Row rows[] = {
      {"0 2147483647", kLoopback, OutcomeKind::Measured, "allowed: loopback answers"},
      {"0 2147483647", server_ip, OutcomeKind::Measured, "allowed: the other namespace answers"},
      {"0 2147483647", nobody, OutcomeKind::TimedOut, "allowed: nobody answers"},
      {"1 0", kLoopback, OutcomeKind::Failed, "refused to every group"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::optional<DirectOutcome> got;
    pair->in_game([&] {
      std::ofstream("/proc/sys/net/ipv4/ping_group_range") << r.range;
      std::shared_ptr<platform::IcmpEcho> icmp = platform::make_system_icmp_echo();
      const auto blocking = std::make_shared<BlockingExecutor>(1);
      asio::io_context io;
      got = run_probe(io, probe_icmp_echo(r.target, std::nullopt, kShortLimit, {icmp, blocking}));
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, r.outcome);
  }
}

TEST(DirectProbe, TheTaskReportsExactlyOneResultWithItsStart) {
  asio::io_context io;
  Responder responder(io);
  asio::co_spawn(io, respond(&responder, Echo::Exact), asio::detached);
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto icmp =
      std::make_shared<ScriptedIcmp>(platform::IcmpEchoResult{platform::IcmpEchoResult::Kind::TimedOut, {}});
  const auto blocking = std::make_shared<BlockingExecutor>(1);
  TaskGroup probes;

  struct Row {
    routing::ProbeMethod method;
    routing::Ipv4Endpoint target;
    OutcomeKind outcome;
  };
  const Row rows[] = {
      {routing::ProbeMethod::udp_echo, responder.endpoint(), OutcomeKind::Measured},
      {routing::ProbeMethod::tcp_syn, {kLoopback, listener.local_endpoint().port()}, OutcomeKind::Measured},
      {routing::ProbeMethod::icmp_echo, {routing::ipv4(198, 51, 100, 1), 9}, OutcomeKind::TimedOut}};
  std::vector<DirectProbeResult> results;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const MonoTime started = MonoTime(std::chrono::hours(5) + std::chrono::seconds(i));
    spawn_direct_probe(
        probes, io.get_executor(),
        DirectProbeRequest{.started = started, .source = kLoopback, .target = rows[i].target, .method = rows[i].method},
        {icmp, blocking}, [&](const DirectProbeResult& r) { results.push_back(r); });
    while (results.size() <= i && io.run_one_for(10s) > 0) {
    }
    ASSERT_EQ(results.size(), i + 1);
    EXPECT_EQ(results[i].started, started);
    EXPECT_EQ(results[i].outcome.kind, rows[i].outcome);
  }
  EXPECT_EQ(icmp->target, routing::ipv4(198, 51, 100, 1));
  EXPECT_EQ(icmp->calls, 1);
}

}  // namespace
}  // namespace tervik::supervision
