// What the Linux capture costs: a game process in a network namespace ping-pongs 32-byte datagrams with a server
// in another namespace on two sockets at once, one sent directly and one diverted through the capture to a
// minimal relay leg that forwards to the same server, alternating so both see the same machine state. Reports
// the round-trip quantiles of both paths, what the diversion adds, and the capture threads' CPU per datagram.
// Needs root: skipped with the reason otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <tuple>

#include "intercept/datapath_run_bench.hpp"
#include "intercept/nft/nft_rules.hpp"
#include "intercept/nft/nft_tproxy_backend.hpp"
#include "intercept/nft/nft_tproxy_datapath.hpp"
#include "testing/netns.hpp"
#include "testing/udp_game.hpp"

namespace tervik::intercept {
namespace {

// The relay leg of a session, as small as it gets: the game's datagrams to the server from a socket of ours, and
// the server's answers back to the capture with the server's address in front.
class RelayLeg {
 public:
  RelayLeg(std::shared_ptr<GameDatagramChannel> outbound, std::shared_ptr<GameDatagramChannel> replies)
      : outbound_(std::move(outbound)), replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int mark = static_cast<int>(nft::kOwnMark);
    (void)::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    up_ = std::thread([this] {
      Bytes d;
      while (outbound_->receive(d)) {
        if (d.size() < kEndpointPrefix) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr.s_addr, d.data(), 4);
        std::memcpy(&to.sin_port, d.data() + 4, 2);
        (void)::sendto(fd_, d.data() + kEndpointPrefix, d.size() - kEndpointPrefix, 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
      }
    });
    down_ = std::thread([this] {
      std::array<std::uint8_t, 2048> buf{};
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data() + kEndpointPrefix, buf.size() - kEndpointPrefix, 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        std::memcpy(buf.data(), &from.sin_addr.s_addr, 4);
        std::memcpy(buf.data() + 4, &from.sin_port, 2);
        (void)replies_->try_send_with(
            [&](Bytes& slot) { slot.assign(buf.begin(), buf.begin() + kEndpointPrefix + n); });
      }
    });
    ::pthread_setname_np(up_.native_handle(), "bench-relay-up");
    ::pthread_setname_np(down_.native_handle(), "bench-relay-dn");
  }
  ~RelayLeg() {
    outbound_->close();
    ::shutdown(fd_, SHUT_RDWR);
    up_.join();
    down_.join();
    ::close(fd_);
  }

 private:
  std::shared_ptr<GameDatagramChannel> outbound_;
  std::shared_ptr<GameDatagramChannel> replies_;
  int fd_ = -1;
  std::thread up_, down_;
};

// Two datagrams cross the capture per diverted round trip: the game's, and the answer back to it. Each is set
// beside the CPU of a bare eventfd round trip measured in the same run.
void report(benchmark::State& state,
            const std::optional<std::pair<testing::PingPongFigures, testing::PingPongFigures>>& figures,
            std::uint64_t capture_cpu, std::uint64_t leg_cpu) {
  if (!figures) {
    state.SkipWithError("the game did not report");
    return;
  }
  const auto& [d, t] = *figures;
  const double datagrams = 2.0 * static_cast<double>(t.answered + t.lost);
  state.counters["direct_p50_us"] = static_cast<double>(d.p50_ns) / 1e3;
  state.counters["direct_p99_us"] = static_cast<double>(d.p99_ns) / 1e3;
  state.counters["diverted_p50_us"] = static_cast<double>(t.p50_ns) / 1e3;
  state.counters["diverted_p99_us"] = static_cast<double>(t.p99_ns) / 1e3;
  state.counters["added_p50_us"] = (static_cast<double>(t.p50_ns) - static_cast<double>(d.p50_ns)) / 1e3;
  state.counters["added_p99_us"] = (static_cast<double>(t.p99_ns) - static_cast<double>(d.p99_ns)) / 1e3;
  state.counters["lost_direct"] = d.lost;
  state.counters["lost_diverted"] = t.lost;
  state.counters["capture_cpu_ns_per_dgram"] = static_cast<double>(capture_cpu) / datagrams;
  state.counters["relay_leg_cpu_ns_per_dgram"] = static_cast<double>(leg_cpu) / datagrams;
  bench::report_against_eventfd(state, static_cast<double>(capture_cpu) / datagrams, t.answered + t.lost);
}

// The namespace pair, the game's server, and the game with one socket that goes direct and one that is diverted.
struct PingPongScene {
  std::unique_ptr<testing::NetnsPair> pair;
  std::unique_ptr<testing::SeenServer> server;
  std::unique_ptr<testing::UdpGame> game;
  int direct = -1, diverted = -1;
  std::uint16_t direct_port = 0, diverted_port = 0;

  // Nothing, with the bench skipped and its reason, where the machine cannot make the pair.
  static std::optional<PingPongScene> make(benchmark::State& state) {
    std::string why;
    PingPongScene s;
    s.pair = testing::NetnsPair::create(why);
    if (!s.pair) {
      state.SkipWithError(why.c_str());
      return std::nullopt;
    }
    s.pair->in_server([&] { s.server = std::make_unique<testing::SeenServer>(s.pair->server_ip()); });
    s.pair->in_game([&] { s.game = std::make_unique<testing::UdpGame>(); });
    std::tie(s.direct, s.direct_port) = s.game->open_socket();
    std::tie(s.diverted, s.diverted_port) = s.game->open_socket();
    return s;
  }

  // The bench's rounds of ping-pong on both sockets, with the capture's and the relay leg's threads' CPU.
  void measure(benchmark::State& state) const {
    const auto rounds = static_cast<std::uint32_t>(state.range(0));
    const auto is_capture = [](std::string_view n) { return n.starts_with("hvz-nft-"); };
    const auto is_leg = [](std::string_view n) { return n.starts_with("bench-relay"); };
    std::optional<std::pair<testing::PingPongFigures, testing::PingPongFigures>> figures;
    std::uint64_t capture_cpu = 0, leg_cpu = 0;
    for (auto _ : state) {
      const std::uint64_t c0 = bench::threads_cpu_ns(is_capture), l0 = bench::threads_cpu_ns(is_leg);
      figures = game->ping_pong(direct, diverted, pair->server_ip(), server->port(), rounds, 200);
      capture_cpu = bench::threads_cpu_ns(is_capture) - c0;
      leg_cpu = bench::threads_cpu_ns(is_leg) - l0;
    }
    report(state, figures, capture_cpu, leg_cpu);
  }
};

void BM_NftTproxyPingPong(benchmark::State& state) {
  auto scene = PingPongScene::make(state);
  if (!scene) return;
  auto& pair = scene->pair;
  auto& game = scene->game;

  NftTproxyBackend backend(static_cast<std::uint32_t>(::getpid()));
  auto outbound = std::make_shared<GameDatagramChannel>(1024);
  std::optional<std::expected<StartedGameCapture, InterceptError>> started;
  std::unique_ptr<RelayLeg> leg;
  pair->in_game([&, port = scene->diverted_port] {
    started =
        backend.start_game_capture_op(static_cast<std::uint32_t>(game->pid()), std::monostate{}, port, outbound, {});
    if (*started) leg = std::make_unique<RelayLeg>(outbound, (*started)->replies);
  });
  if (!*started) {
    state.SkipWithError(started->error().message().c_str());
    return;
  }
  scene->measure(state);
  leg.reset();
  pair->in_game([&] { started.reset(); });
}

BENCHMARK(BM_NftTproxyPingPong)->Arg(10'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The datapath's flow sink as a relay leg: each datagram to the server from a socket of ours, each answer back
// through the flow's reply path.
class RelaySink final : public FlowSink {
 public:
  RelaySink(const FlowKey& key, ReplyPath path) : path_(std::move(path)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int mark = static_cast<int>(nft::kOwnMark);
    (void)::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr.s_addr, key.dst_addr.data(), 4);
    to.sin_port = htons(key.dst_port);
    (void)::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    down_ = std::thread([this] {
      std::array<std::uint8_t, 2048> buf{};
      for (;;) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        (void)path_.inject_reply({buf.data(), static_cast<std::size_t>(n)});
      }
    });
    ::pthread_setname_np(down_.native_handle(), "bench-relay-dn");
  }
  ~RelaySink() override {
    ::shutdown(fd_, SHUT_RDWR);
    down_.join();
    ::close(fd_);
  }
  bool route_flow_packet(ByteSpan payload) override { return ::send(fd_, payload.data(), payload.size(), 0) >= 0; }
  bool flow_is_direct() override { return false; }

 private:
  ReplyPath path_;
  int fd_ = -1;
  std::thread down_;
};

class RelayFactory final : public FlowSinkFactory {
 public:
  std::unique_ptr<FlowSink> open_flow_sink(const FlowKey& key, ReplyPath path) override {
    return std::make_unique<RelaySink>(key, std::move(path));
  }
  void note_flow_destination(const FlowKey&) override {}
};

class BenchRouter final : public ProcessRouter {
 public:
  BenchRouter(std::uint32_t game, std::uint16_t bypass) : game_(game), bypass_(bypass) {}
  ProcessClassification classify_process(std::uint32_t pid, const std::shared_ptr<RoutingDecisionSink>&) override {
    if (pid != game_) return NotRouted{};
    return Routed{{bypass_}, std::make_unique<RelayFactory>()};
  }

 private:
  std::uint32_t game_;
  std::uint16_t bypass_;
};

void BM_NftTproxyDatapathPingPong(benchmark::State& state) {
  auto scene = PingPongScene::make(state);
  if (!scene) return;
  auto& pair = scene->pair;
  auto& game = scene->game;
  std::optional<std::expected<std::unique_ptr<NftTproxyDatapath>, InterceptError>> started;
  pair->in_game([&, bypass = scene->direct_port] {
    NftDatapathOptions options;  // the game's sockets exist already: the first reading of the table finds them
    started = start_nft_tproxy_datapath(
        DatapathStartArgs{std::make_shared<BenchRouter>(static_cast<std::uint32_t>(game->pid()), bypass),
                          static_cast<std::uint32_t>(::getpid()), CaptureConfig{}},
        options);
  });
  if (!*started) {
    state.SkipWithError(started->error().message().c_str());
    return;
  }
  const auto& dp = **started;
  for (int i = 0; i < 1000 && dp->stats()->counters.known_ports.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  scene->measure(state);
  pair->in_game([&] { started.reset(); });
}

BENCHMARK(BM_NftTproxyDatapathPingPong)->Arg(10'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tervik::intercept
