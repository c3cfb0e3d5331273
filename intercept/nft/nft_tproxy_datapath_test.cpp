// The Linux datapath on a real kernel, in network namespaces the tests make: a forked game is routed by a fake
// process router whose flow sinks answer through their reply path; everything else stays direct. Needs root.
#include "intercept/nft/nft_tproxy_datapath.hpp"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "intercept/nft/capture_cgroup.hpp"
#include "intercept/nft/nft_rules.hpp"
#include "intercept/nft/nft_tproxy_backend.hpp"
#include "intercept/nft/tproxy_socket.hpp"
#include "testing/child_process.hpp"
#include "testing/loop_thread.hpp"
#include "testing/netns.hpp"
#include "testing/udp_game.hpp"

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;
using testing::NetnsPair;
using testing::SeenServer;
using testing::UdpGame;

// Holds the datapath thread inside a sink, after its answer, on the datagram with the given text.
struct SinkGate {
  std::string text;
  std::promise<void> entered;
  std::promise<void> release;
};

struct SinkLog {
  std::mutex mu;
  std::vector<FlowKey> opened, noted;
  std::shared_ptr<SinkGate> gate;
};

// Takes every datagram and answers "sink|<payload>" to the game, or declines and lets the flow pass through.
class AnsweringSink final : public FlowSink {
 public:
  AnsweringSink(ReplyPath path, bool take, std::shared_ptr<SinkGate> gate)
      : path_(std::move(path)), take_(take), gate_(std::move(gate)) {}
  bool route_flow_packet(ByteSpan payload) override {
    if (!take_) return false;
    const std::string got(payload.begin(), payload.end());
    const std::string text = "sink|" + got;
    const ByteSpan reply{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    const bool gated = gate_ && got == gate_->text;
    bool sent = false;
    if (gated) {
      // A reply given on the datapath thread leaves when the thread is done with its pass: the answer of a sink
      // about to hold the thread is handed over from another one, so it reaches the game meanwhile.
      std::thread([&] { sent = path_.inject_reply(reply); }).join();
    } else {
      sent = path_.inject_reply(reply);
    }
    if (gated) {
      gate_->entered.set_value();
      gate_->release.get_future().wait();
    }
    return sent;
  }
  bool flow_is_direct() override { return true; }

 private:
  ReplyPath path_;
  bool take_;
  std::shared_ptr<SinkGate> gate_;
};

class Factory final : public FlowSinkFactory {
 public:
  Factory(std::shared_ptr<SinkLog> log, bool take) : log_(std::move(log)), take_(take) {}
  std::unique_ptr<FlowSink> open_flow_sink(const FlowKey& key, ReplyPath path) override {
    std::lock_guard lock(log_->mu);
    log_->opened.push_back(key);
    return std::make_unique<AnsweringSink>(std::move(path), take_, log_->gate);
  }
  void note_flow_destination(const FlowKey& key) override {
    std::lock_guard lock(log_->mu);
    log_->noted.push_back(key);
  }

 private:
  std::shared_ptr<SinkLog> log_;
  bool take_;
};

// Routes one pid, at once or later from another thread, as game-process routing does when it must look first;
// asked again after the datapath forgot it, it answers as for a process that has gone.
class OneGameRouter final : public ProcessRouter {
 public:
  OneGameRouter(std::uint32_t game, bool later, bool take, std::shared_ptr<SinkLog> log)
      : game_(game), later_(later), take_(take), log_(std::move(log)) {}
  ~OneGameRouter() override {
    if (deliverer_.joinable()) deliverer_.join();
  }
  ProcessClassification classify_process(std::uint32_t pid,
                                         const std::shared_ptr<RoutingDecisionSink>& decisions) override {
    asked_ += 1;
    if (pid != game_ || routed_once_.exchange(true)) return NotRouted{};
    auto routed = [this] { return Routed{{}, std::make_unique<Factory>(log_, take_)}; };
    if (!later_) return routed();
    deliverer_ = std::thread([decisions, pid, r = routed()]() mutable { decisions->deliver(pid, std::move(r)); });
    return RoutingPending{};
  }
  std::atomic<int> asked_{0};

 private:
  std::uint32_t game_;
  bool later_;
  bool take_;
  std::shared_ptr<SinkLog> log_;
  std::atomic<bool> routed_once_{false};
  std::thread deliverer_;
};

// Answers "pending" for one pid and decides only when the test says so: routed to answering sinks, or not routed.
class HeldDecisionRouter final : public ProcessRouter {
 public:
  HeldDecisionRouter(std::uint32_t game, std::shared_ptr<SinkLog> log) : game_(game), log_(std::move(log)) {}
  ProcessClassification classify_process(std::uint32_t pid,
                                         const std::shared_ptr<RoutingDecisionSink>& decisions) override {
    if (pid != game_) return NotRouted{};
    std::lock_guard lock(mu_);
    decisions_ = decisions;
    return RoutingPending{};
  }
  bool decide(bool routed) {
    std::shared_ptr<RoutingDecisionSink> d;
    {
      std::lock_guard lock(mu_);
      d = decisions_;
    }
    if (!d) return false;
    if (!routed) return d->deliver(game_, NotRouted{});
    return d->deliver(game_, Routed{{}, std::make_unique<Factory>(log_, true)});
  }

 private:
  std::uint32_t game_;
  std::shared_ptr<SinkLog> log_;
  std::mutex mu_;
  std::shared_ptr<RoutingDecisionSink> decisions_;
};

// Names a game as it starts by its executable's file name, then answers "pending" for it until the test decides.
class StartingGameRouter final : public ProcessRouter {
 public:
  StartingGameRouter(std::string file_name, std::shared_ptr<SinkLog> log)
      : file_name_(std::move(file_name)), log_(std::move(log)) {}
  bool names_game_image(std::uint32_t pid) override {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec || exe.filename() != file_name_) return false;
    named_ = pid;
    return true;
  }
  ProcessClassification classify_process(std::uint32_t pid,
                                         const std::shared_ptr<RoutingDecisionSink>& decisions) override {
    if (pid != named_.load()) return NotRouted{};
    std::lock_guard lock(mu_);
    decisions_ = decisions;
    return RoutingPending{};
  }
  bool decide(bool routed) {
    std::shared_ptr<RoutingDecisionSink> d;
    {
      std::lock_guard lock(mu_);
      d = decisions_;
    }
    if (!d) return false;
    if (!routed) return d->deliver(named_, NotRouted{});
    return d->deliver(named_, Routed{{}, std::make_unique<Factory>(log_, true)});
  }
  [[nodiscard]] bool asked() {
    std::lock_guard lock(mu_);
    return decisions_ != nullptr;
  }
  std::atomic<std::uint32_t> named_{0};

 private:
  std::string file_name_;
  std::shared_ptr<SinkLog> log_;
  std::mutex mu_;
  std::shared_ptr<RoutingDecisionSink> decisions_;
};

// Routes the processes the test admits, as the game router routes those a game's rules name; admitting one is a
// change of the rules.
class AdmittingRouter final : public ProcessRouter {
 public:
  explicit AdmittingRouter(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  void admit(std::uint32_t pid) {
    {
      std::lock_guard lock(mu_);
      admitted_.insert(pid);
    }
    generation_.fetch_add(1);
  }
  bool may_route(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    return admitted_.contains(pid);
  }
  std::uint64_t rules_generation() override { return generation_.load(); }
  ProcessClassification classify_process(std::uint32_t pid, const std::shared_ptr<RoutingDecisionSink>&) override {
    std::lock_guard lock(mu_);
    asked_.push_back(pid);
    if (!admitted_.contains(pid)) return NotRouted{};
    return Routed{{}, std::make_unique<Factory>(log_, true)};
  }
  std::vector<std::uint32_t> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::shared_ptr<SinkLog> log_;
  std::mutex mu_;
  std::set<std::uint32_t> admitted_;
  std::vector<std::uint32_t> asked_;
  std::atomic<std::uint64_t> generation_{0};
};

// Waits for a condition the datapath reaches on its own thread; the limit only guards against a hang.
template <class Pred>
bool wait_until(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A thread of this process by its OS name: what /proc says of it (id 0 when there is none).
struct ThreadState {
  std::string id;
  char state = '?';
  std::uint64_t voluntary_switches = 0;
};
ThreadState thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    ThreadState t{task.path().filename().string()};
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (const auto at = line.find_first_not_of(" \t", 6); line.starts_with("State:") && at != std::string::npos)
        t.state = line[at];
      if (line.starts_with("voluntary_ctxt_switches:")) t.voluntary_switches = std::stoull(line.substr(24));
    }
    return t;
  }
  return {};
}

class NftDatapath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::create(why);
    if (!pair_) GTEST_SKIP() << why;
    std::optional<std::expected<void, InterceptError>> usable;
    pair_->in_game([&] { usable = nft_tproxy_available(); });
    if (!*usable) GTEST_SKIP() << usable->error().message();
    pair_->in_server([&] { server_ = std::make_unique<SeenServer>(pair_->server_ip()); });
    pair_->in_game([&] {
      game_ = std::make_unique<UdpGame>();
      bystander_ = std::make_unique<UdpGame>();
    });
  }
  void TearDown() override {
    if (datapath_) pair_->in_game([&] { datapath_.reset(); });
    loop_.reset();
    game_.reset();
    bystander_.reset();
    server_.reset();
  }

  // `on_loop`: the datapath runs on an executor of the test's, as the service runs it on its packet thread.
  void start(std::shared_ptr<ProcessRouter> router, bool include_loopback = false,
             std::chrono::milliseconds hold_time = 500ms, bool on_loop = false) {
    DatapathBackends table;
    NftDatapathOptions options;
    options.owner_interval = 100ms;
    options.hold_time = hold_time;
    options.include_loopback = include_loopback;
    table.add(nft_tproxy_datapath_backend(options));
    DatapathStartArgs args{std::move(router), static_cast<std::uint32_t>(::getpid()), CaptureConfig{}};
    if (on_loop) {
      // Its one thread is in the game's namespace, where the flows' sockets are opened.
      if (!loop_) loop_.emplace([&](const std::function<void()>& f) { pair_->in_game(f); });
      args.loop = loop_->executor();
    }
    pair_->in_game([&] {
      auto started = table.start(kNftTproxyBackendName, args);
      ASSERT_TRUE(started.has_value()) << started.error().message();
      datapath_ = std::move(*started);
    });
  }
  std::string direct_seen(std::uint16_t port, const std::string& text) const {
    const auto g = pair_->game_ip();
    return fmt::format("{}.{}.{}.{}:{}|{}", g[0], g[1], g[2], g[3], port, text);
  }
  std::uint64_t known_ports() const { return datapath_->stats()->counters.known_ports.load(); }

  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<SeenServer> server_;
  std::unique_ptr<UdpGame> game_, bystander_;
  std::unique_ptr<Datapath> datapath_;
  std::optional<testing::LoopThread> loop_;
};

TEST_F(NftDatapath, ARoutedGamesDatagramsReachItsFlowSinkAndTheRepliesComeFromTheServer) {
  struct Case {
    bool later;
    bool on_loop;
  };
  for (const auto [later, on_loop] : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(fmt::format("{}, {}", later ? "decided later" : "decided at once",
                             on_loop ? "on the test's loop" : "on its own thread"));
    if (datapath_) pair_->in_game([&] { datapath_.reset(); });
    const auto [a, port_a] = game_->open_socket();
    const auto [o, port_o] = bystander_->open_socket();
    ASSERT_GE(o, 0);
    auto log = std::make_shared<SinkLog>();
    const auto pid = static_cast<std::uint32_t>(game_->pid());
    start(std::make_shared<OneGameRouter>(pid, later, true, log), false, 500ms, on_loop);
    ASSERT_EQ(datapath_->name(), "nft_tproxy_ipv4");
    EXPECT_EQ(thread_named("hvz-nft-dp").id.empty(), on_loop) << "on a loop, the datapath makes no loop thread";
    ASSERT_TRUE(wait_until([&] { return known_ports() >= 1; })) << "the game's ports are diverted";

    auto r = game_->exchange(a, pair_->server_ip(), server_->port(), "hello");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "sink|hello");
    EXPECT_EQ(r->from_ip, pair_->server_ip()) << "answered as the server";
    EXPECT_EQ(r->from_port, server_->port());
    auto again = game_->exchange(a, pair_->server_ip(), server_->port(), "again");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->text, "sink|again");
    {
      std::lock_guard lock(log->mu);
      ASSERT_EQ(log->opened.size(), 1u) << "one flow, one sink";
      EXPECT_EQ(log->opened[0].src_port, port_a);
      EXPECT_EQ(log->opened[0].dst_addr, pair_->server_ip());
      EXPECT_EQ(log->opened[0].dst_port, server_->port());
      EXPECT_EQ(log->noted.size(), 1u);
    }
    auto b = bystander_->exchange(o, pair_->server_ip(), server_->port(), "bystander");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->text, direct_seen(port_o, "bystander")) << "a process that is not routed stays direct";

    const auto& stats = *datapath_->stats();
    std::shared_ptr<GameStats> game;
    {
      std::lock_guard lock(stats.stats_mutex);
      ASSERT_TRUE(stats.stats.contains(pid));
      game = stats.stats.at(pid);
    }
    // A reply is counted after it is handed to the socket, which may be after the game has read it, and the
    // datagram that brought it after the sink's call, in which the reply left.
    (void)wait_until([&] {
      return game->counters.replies_injected.load() >= 2 && game->counters.overlay_packets.load() >= 2;
    });
    EXPECT_EQ(game->counters.packets.load(), 2u);
    EXPECT_EQ(game->counters.overlay_packets.load(), 2u);
    EXPECT_EQ(game->counters.replies_injected.load(), 2u);
    EXPECT_EQ(game->counters.flows.load(), 1u);
    EXPECT_EQ(stats.counters.games.load(), 1u);

    ASSERT_TRUE(datapath_->notify_process_exit(pid));
    ASSERT_TRUE(wait_until([&] { return known_ports() == 0; }));
    auto direct = game_->exchange(a, pair_->server_ip(), server_->port(), "gone");
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->text, direct_seen(port_a, "gone")) << "a forgotten process goes direct";
  }
  pair_->in_game([&] { datapath_.reset(); });
  const std::string state = pair_->game_command("nft list tables; ip rule show");
  EXPECT_EQ(state.find("halvora"), std::string::npos) << state;
  EXPECT_EQ(state.find("18518"), std::string::npos) << state;
}

// The sink's replies to a datagram go out from the datapath thread once it has handled the wake-up: the
// injection thread stays asleep, so a reply costs no second thread wake-up.
TEST_F(NftDatapath, RepliesGivenWhileHandlingAWakeUpLeaveTheInjectionThreadAsleep) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  auto log = std::make_shared<SinkLog>();
  const auto pid = static_cast<std::uint32_t>(game_->pid());
  start(std::make_shared<OneGameRouter>(pid, false, true, log));
  ASSERT_TRUE(wait_until([&] { return known_ports() >= 1; }));
  ASSERT_TRUE(wait_until([&] { return thread_named("hvz-nft-inject").state == 'S'; }));
  const ThreadState before = thread_named("hvz-nft-inject");
  ASSERT_FALSE(before.id.empty());

  for (const std::string text : {"one", "two", "three"}) {
    auto r = game_->exchange(a, pair_->server_ip(), server_->port(), text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "sink|" + text);
  }
  const auto& stats = *datapath_->stats();
  std::shared_ptr<GameStats> game;
  {
    std::lock_guard lock(stats.stats_mutex);
    ASSERT_TRUE(stats.stats.contains(pid));
    game = stats.stats.at(pid);
  }
  ASSERT_TRUE(wait_until([&] { return game->counters.replies_injected.load() == 3; }));
  ASSERT_TRUE(wait_until([&] { return thread_named("hvz-nft-inject").state == 'S'; }));
  const ThreadState after = thread_named("hvz-nft-inject");
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.voluntary_switches, before.voluntary_switches) << "the injection thread was woken";
}

// A process exit drained in one pass of the loop forgets the process's flows while an event of the same pass may
// still name one of them: that event must be skipped, not served from a freed flow.
// The owner thread reads the table every tick, but hands the datapath's thread (the packet thread in the service) a
// table only when it changed or a scan has work with it: armed with no new process, that thread sleeps through the
// ticks. A process found not to be routed that still holds a socket is asked about again in time all the same.
TEST_F(NftDatapath, AnUnchangedOwnerTableWakesTheDatapathOnlyWhenAProcessIsDueToBeAskedAgain) {
  (void)game_->open_socket();
  auto router = std::make_shared<OneGameRouter>(static_cast<std::uint32_t>(game_->pid()), false, true,
                                                std::make_shared<SinkLog>());
  start(router);
  ASSERT_TRUE(wait_until([&] { return known_ports() >= 1; }));
  ASSERT_EQ(router->asked_.load(), 1) << "the game alone holds a socket";
  // Ten ticks of the owner thread (each a wake-up of its own) with the same table.
  const auto counted = [] {
    return std::pair{thread_named("hvz-nft-owners").voluntary_switches, thread_named("hvz-nft-dp").voluntary_switches};
  };
  const auto [owner_before, dp_before] = counted();
  ASSERT_TRUE(wait_until([&] { return counted().first >= owner_before + 10; }));
  EXPECT_LE(counted().second - dp_before, 2u) << "one wake-up per tick would be ten";

  // A process that is not routed: asked once when its socket appears, and again recheck_after later with the
  // table unchanged since.
  (void)bystander_->open_socket();
  ASSERT_TRUE(wait_until([&] { return router->asked_.load() >= 2; }));
  ASSERT_TRUE(wait_until([&] { return router->asked_.load() >= 3; })) << "asked again, though the table is the same";
}

// The capture learns who holds a socket only for processes its router may route, and looks again when the rules
// change: a game that was already running when its rules came is found then, and routed.
TEST_F(NftDatapath, AProcessTheRouterMayNotRouteIsNeverAskedAboutUntilTheRulesAdmitIt) {
  (void)game_->open_socket();
  const auto [o, port_o] = bystander_->open_socket();
  ASSERT_GE(o, 0);
  auto router = std::make_shared<AdmittingRouter>(std::make_shared<SinkLog>());
  const auto game = static_cast<std::uint32_t>(game_->pid());
  const auto later = static_cast<std::uint32_t>(bystander_->pid());
  router->admit(game);
  start(router);
  ASSERT_TRUE(wait_until([&] { return known_ports() >= 1; }));
  // Ten owner ticks with the other process's socket in the table all along.
  const auto before = thread_named("hvz-nft-owners").voluntary_switches;
  ASSERT_TRUE(wait_until([&] { return thread_named("hvz-nft-owners").voluntary_switches >= before + 10; }));
  EXPECT_EQ(router->asked(), std::vector<std::uint32_t>{game}) << "the other process is never asked about";
  EXPECT_EQ(known_ports(), 1u);

  router->admit(later);
  ASSERT_TRUE(wait_until([&] { return known_ports() >= 2; })) << "found and diverted once the rules admit it";
  EXPECT_EQ(router->asked(), (std::vector<std::uint32_t>{game, later}));
}

TEST_F(NftDatapath, AFlowForgottenByAnExitIsNotServedByAnEventOfTheSamePass) {
  const auto [a, port_a] = game_->open_socket();
  const auto [b, port_b] = game_->open_socket();
  ASSERT_GE(b, 0);
  auto log = std::make_shared<SinkLog>();
  log->gate = std::make_shared<SinkGate>();
  log->gate->text = "a2";
  const auto pid = static_cast<std::uint32_t>(game_->pid());
  start(std::make_shared<OneGameRouter>(pid, false, true, log));
  ASSERT_TRUE(wait_until([&] { return known_ports() >= 2; }));
  for (const auto& [index, text] : {std::pair{a, "a1"}, std::pair{b, "b1"}}) {
    ASSERT_TRUE(game_->exchange(index, pair_->server_ip(), server_->port(), text).has_value()) << text;
  }

  // "a2" reaches flow a's own socket; its sink answers and then holds the datapath thread.
  auto a2 =
      std::async(std::launch::async, [&] { return game_->exchange(a, pair_->server_ip(), server_->port(), "a2"); });
  log->gate->entered.get_future().wait();
  ASSERT_TRUE(a2.get().has_value());
  // While it is held: the exit is queued, then "b2" waits on flow b's own socket, behind the exit in epoll's order.
  ASSERT_TRUE(datapath_->notify_process_exit(pid));
  auto b2 =
      std::async(std::launch::async, [&] { return game_->exchange(b, pair_->server_ip(), server_->port(), "b2"); });
  const auto queued_on_flow_b = [&] {
    const std::string server_port = fmt::format(":{:04X} ", server_->port());
    const std::string game_port = fmt::format(":{:04X} ", port_b);
    std::istringstream table(pair_->game_command("cat /proc/net/udp"));
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues;
      fields >> sl >> local >> remote >> state >> queues;
      if ((local + " ").ends_with(server_port) && (remote + " ").ends_with(game_port) && !queues.ends_with(":00000000"))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(queued_on_flow_b)) << "b2 waits on flow b's socket";
  log->gate->release.set_value();

  ASSERT_TRUE(wait_until([&] { return known_ports() == 0; }));
  (void)b2.get();  // forgotten with its flow, or answered direct: either way nothing read a freed flow
  auto direct = game_->exchange(a, pair_->server_ip(), server_->port(), "gone");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->text, direct_seen(port_a, "gone")) << "the datapath is still serving";
}

TEST_F(NftDatapath, ADeclinedFlowPassesThroughFromTheServiceAndItsAnswersReachTheGame) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  auto log = std::make_shared<SinkLog>();
  start(std::make_shared<OneGameRouter>(static_cast<std::uint32_t>(game_->pid()), false, false, log));
  ASSERT_TRUE(wait_until([&] { return known_ports() >= 1; }));
  auto r = game_->exchange(a, pair_->server_ip(), server_->port(), "pass");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->from_ip, pair_->server_ip());
  EXPECT_EQ(r->from_port, server_->port());
  EXPECT_TRUE(r->text.ends_with("|pass")) << r->text;
  EXPECT_NE(r->text, direct_seen(port_a, "pass")) << "sent from the service's own socket";
  std::shared_ptr<GameStats> game;
  {
    std::lock_guard lock(datapath_->stats()->stats_mutex);
    game = datapath_->stats()->stats.begin()->second;
  }
  EXPECT_EQ(game->counters.direct_packets.load(), 1u);
  EXPECT_EQ(game->counters.overlay_packets.load(), 0u);
}

// Every datagram of the game is measured from the kernel's receive time: to the sink's return when its session
// takes it, to the end of the send when it leaves directly. A flow its session took is an overlay flow, so only the
// one that passed through counts as sticky direct; the datapath is one the statistics request finds.
TEST_F(NftDatapath, EachDatagramIsMeasuredFromTheKernelsReceiveAndOverlayFlowsAreNotStickyDirect) {
  for (const bool routed : {true, false}) {
    SCOPED_TRACE(routed ? "routed" : "passed through");
    if (datapath_) pair_->in_game([&] { datapath_.reset(); });
    const auto [a, port_a] = game_->open_socket();
    ASSERT_GE(a, 0);
    const auto pid = static_cast<std::uint32_t>(game_->pid());
    start(std::make_shared<OneGameRouter>(pid, false, routed, std::make_shared<SinkLog>()));
    ASSERT_TRUE(wait_until([&] { return known_ports() >= 1; }));
    for (const char* text : {"one", "two"}) {
      ASSERT_TRUE(game_->exchange(a, pair_->server_ip(), server_->port(), text).has_value());
    }
    std::shared_ptr<GameStats> game;
    {
      std::lock_guard lock(datapath_->stats()->stats_mutex);
      game = datapath_->stats()->stats.at(pid);
    }
    ASSERT_TRUE(wait_until([&] { return summarise_locked(game->latency).count >= 2; }));
    const ipc::DatapathStages stages = summarise_stages(game->stages);
    for (const ipc::LatencySummary* stage : {&stages.capture_to_wake, &stages.wake_to_batch, &stages.batch_to_routed,
                                             &stages.routed_to_sent, &stages.wake_to_routed}) {
      EXPECT_EQ(stage->count, 2u);
    }
    const ipc::LatencySummary latency = summarise_locked(game->latency);
    EXPECT_EQ(latency.count, 2u);
    EXPECT_GT(stages.capture_to_wake.max_us, 0.0) << "the kernel's receive time came with the datagram";
    EXPECT_GE(latency.max_us, stages.wake_to_routed.max_us);

    std::optional<ipc::DatapathStats> record;
    for (const auto& r : collect_datapath_stats()) {
      if (r.pid == pid) record = r;
    }
    ASSERT_TRUE(record.has_value()) << "the running datapath is registered for the statistics request";
    EXPECT_EQ(record->flows, 1u);
    EXPECT_EQ(record->overlay_flows, routed ? 1u : 0u);
    EXPECT_EQ(record->sticky_direct_flows, routed ? 0u : 1u);
    EXPECT_EQ(record->latency.count, 2u);
  }
}

// While its routing is decided, a process's ports are diverted already and its datagrams wait: the first one
// reaches the session once the process is routed, and none left directly. A decision that does not come within the
// hold time lets the waiting datagram leave directly, counted.
TEST_F(NftDatapath, AProcessBeingDecidedHasItsFirstDatagramsHeldForItsRoute) {
  enum class Decision { Routed, NotAGame, Never };
  struct Case {
    Decision decision;
    bool on_loop;
  };
  // The hold's time runs out on a timer the loop watches, whichever thread runs it.
  for (const auto [decision, on_loop] : {Case{Decision::Routed, false}, Case{Decision::NotAGame, false},
                                         Case{Decision::Never, false}, Case{Decision::Routed, true},
                                         Case{Decision::Never, true}}) {
    SCOPED_TRACE(fmt::format("{}, {}",
                             decision == Decision::Routed     ? "routed while held"
                             : decision == Decision::NotAGame ? "not a game"
                                                              : "never decided",
                             on_loop ? "on the test's loop" : "on its own thread"));
    if (datapath_) pair_->in_game([&] { datapath_.reset(); });
    const auto [a, port_a] = game_->open_socket();
    ASSERT_GE(a, 0);
    const auto pid = static_cast<std::uint32_t>(game_->pid());
    auto log = std::make_shared<SinkLog>();
    auto router = std::make_shared<HeldDecisionRouter>(pid, log);
    start(router, false, decision == Decision::Never ? 50ms : 30'000ms, on_loop);
    ASSERT_TRUE(wait_until([&] { return known_ports() >= 1; })) << "a process being decided is diverted";
    const auto& counters = datapath_->stats()->counters;

    auto reply = std::async(std::launch::async,
                            [&] { return game_->exchange(a, pair_->server_ip(), server_->port(), "first"); });
    if (decision != Decision::Never) {
      ASSERT_TRUE(wait_until([&] { return counters.held_packets.load() >= 1; })) << "the datagram waits";
      ASSERT_TRUE(router->decide(decision == Decision::Routed));
    }
    const auto r = reply.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(counters.held_packets.load(), 1u);
    if (decision == Decision::Routed) {
      EXPECT_EQ(r->text, "sink|first") << "the held datagram went to its session, not to the server";
      std::shared_ptr<GameStats> game;
      {
        std::lock_guard lock(datapath_->stats()->stats_mutex);
        game = datapath_->stats()->stats.at(pid);
      }
      // The sink's reply leaves from within its call, so the game may have it before the datapath counts it.
      EXPECT_TRUE(wait_until([&] { return game->counters.overlay_packets.load() == 1u; }));
      EXPECT_EQ(game->counters.direct_packets.load(), 0u);
    } else {
      EXPECT_TRUE(r->text.ends_with("|first")) << r->text;
      EXPECT_EQ(r->from_port, server_->port()) << "it left directly and the answer came back";
    }
    EXPECT_EQ(counters.hold_timeouts.load(), decision == Decision::Never ? 1u : 0u)
        << "only a datagram that waited its time out counts as a timeout";
  }
}

// A game that starts while the capture runs is moved into the capture's cgroup as it execs, before it has a socket:
// the socket it opens then is diverted though no owner table has listed it yet, and its datagrams wait for its
// route. Not a game after all, it leaves the cgroup and what it sent leaves directly. The game here waits for the
// test's word before its first socket, so that the test knows the move came first; the real program's test has
// a game that sends from its first moment.
TEST_F(NftDatapath, AGameThatStartsWhileTheCaptureRunsHasItsFirstSocketDivertedAndItsDatagramsHeld) {
  for (const bool routed : {true, false}) {
    SCOPED_TRACE(routed ? "routed" : "not a game");
    if (datapath_) pair_->in_game([&] { datapath_.reset(); });
    std::string tmpl = "/tmp/tvk-nftexec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir = tmpl;
    std::filesystem::copy_file("/bin/bash", dir / "startgame");
    std::filesystem::permissions(dir / "startgame", std::filesystem::perms::owner_all);
    ASSERT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);

    auto log = std::make_shared<SinkLog>();
    auto router = std::make_shared<StartingGameRouter>("startgame", log);
    start(router, false, 30'000ms);
    const auto& counters = datapath_->stats()->counters;
    const std::string script = fmt::format(
        "read line < {}; exec 3<>/dev/udp/{}/{}; for i in 0 1 2; do printf \"datagram $i\" >&3; done; "
        "exec sleep 60",
        (dir / "go").string(), pair_->server_ip_text(), server_->port());
    std::unique_ptr<testing::ChildProcess> game;
    pair_->in_game([&] {
      game =
          std::make_unique<testing::ChildProcess>((dir / "startgame").string(), std::vector<std::string>{"-c", script},
                                                  std::map<std::string, std::string>{}, "/dev/null");
    });
    const auto pid = static_cast<std::uint32_t>(game->pid());
    ASSERT_TRUE(wait_until([&] { return router->named_.load() == pid && router->asked(); }))
        << "named and asked about as it started";
    const auto group = process_cgroup(pid);
    ASSERT_TRUE(group.has_value());
    EXPECT_NE(group->find("/games-"), std::string::npos) << *group;

    std::ofstream(dir / "go") << "go\n";
    ASSERT_TRUE(wait_until([&] { return counters.held_packets.load() >= 3; })) << "its datagrams wait";
    EXPECT_EQ(server_->received(), 0u);
    ASSERT_TRUE(router->decide(routed));
    if (routed) {
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(datapath_->stats()->stats_mutex);
        const auto it = datapath_->stats()->stats.find(pid);
        return it != datapath_->stats()->stats.end() && it->second->counters.overlay_packets.load() == 3;
      })) << "the held datagrams went to its session";
      EXPECT_EQ(server_->received(), 0u) << "none left directly";
      std::lock_guard lock(log->mu);
      EXPECT_EQ(log->opened.size(), 1u);
    } else {
      ASSERT_TRUE(wait_until([&] { return server_->received() == 3; })) << "released directly";
      ASSERT_TRUE(wait_until([&] {
        return process_cgroup(pid).value_or("/games-").find("/games-") == std::string::npos;
      })) << "moved back out of the capture's cgroup";
    }
    EXPECT_EQ(counters.hold_timeouts.load(), 0u);
    game.reset();
    pair_->in_game([&] { datapath_.reset(); });
    std::filesystem::remove_all(dir);
  }
}

// On the service's packet thread the stop must neither stop that thread's other work nor wait for it: at service
// exit the thread may have ended before the capture stops.
TEST_F(NftDatapath, StopIsIdempotentAndTheBackendIsNotRunningAfterIt) {
  enum class Mode { OwnThread, OnLoop, OnEndedLoop };
  for (const Mode mode : {Mode::OwnThread, Mode::OnLoop, Mode::OnEndedLoop}) {
    SCOPED_TRACE(mode == Mode::OwnThread ? "own thread" : mode == Mode::OnLoop ? "on a loop" : "on a loop that ended");
    start(std::make_shared<OneGameRouter>(0, false, true, std::make_shared<SinkLog>()), false, 500ms,
          mode != Mode::OwnThread);
    EXPECT_TRUE(datapath_->is_running());
    if (mode == Mode::OnEndedLoop) loop_->stop();
    pair_->in_game([&] {
      datapath_->stop();
      datapath_->stop();
    });
    EXPECT_FALSE(datapath_->is_running());
    EXPECT_FALSE(datapath_->notify_process_exit(1));
    EXPECT_EQ(pair_->game_command("nft list tables; ip rule show").find("halvora"), std::string::npos);
    if (mode == Mode::OnLoop) {
      std::promise<void> ran;
      boost::asio::post(loop_->executor(), [&] { ran.set_value(); });
      EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready) << "the loop's thread goes on";
    }
    pair_->in_game([&] { datapath_.reset(); });
  }
}

// A server on 127.0.0.1 in the game's own namespace holds its address:port, so no flow socket can be bound there:
// with loopback asked for, its flows are still taken and answered as that server; without, they stay direct.
TEST_F(NftDatapath, LoopbackServersAreCapturedOnlyWhenAskedAndAnsweredAsTheServer) {
  constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};
  struct Case {
    const char* name;
    bool include_loopback;
    bool take;
  };
  for (const Case& c : {Case{"asked, the sink answers", true, true},
                        Case{"asked, the flow passes through", true, false}, Case{"not asked", false, true}}) {
    SCOPED_TRACE(c.name);
    if (datapath_) pair_->in_game([&] { datapath_.reset(); });
    std::unique_ptr<SeenServer> local;
    pair_->in_game([&] { local = std::make_unique<SeenServer>(kLoopback); });
    const auto [a, port_a] = game_->open_socket();
    ASSERT_GE(a, 0);
    auto log = std::make_shared<SinkLog>();
    start(std::make_shared<OneGameRouter>(static_cast<std::uint32_t>(game_->pid()), false, c.take, log),
          c.include_loopback);
    ASSERT_TRUE(wait_until([&] { return known_ports() >= 1; }));
    EXPECT_EQ(datapath_->stats()->counters.network_handles.load(), 1u) << "ready once the rules are in";

    for (const std::string text : {"one", "two"}) {
      auto r = game_->exchange(a, kLoopback, local->port(), text);
      ASSERT_TRUE(r.has_value()) << "no answer to " << text;
      EXPECT_EQ(r->from_ip, kLoopback) << "answered as the server";
      EXPECT_EQ(r->from_port, local->port());
      const std::string direct = fmt::format("127.0.0.1:{}|{}", port_a, text);
      if (!c.include_loopback) {
        EXPECT_EQ(r->text, direct);
      } else if (c.take) {
        EXPECT_EQ(r->text, "sink|" + text);
      } else {
        EXPECT_TRUE(r->text.starts_with("127.0.0.1:") && r->text.ends_with("|" + text)) << r->text;
        EXPECT_NE(r->text, direct) << "sent from the service's own socket";
      }
    }
    std::lock_guard lock(log->mu);
    if (c.include_loopback) {
      ASSERT_EQ(log->opened.size(), 1u) << "both datagrams in one flow";
      EXPECT_EQ(log->opened[0].dst_addr, kLoopback);
      EXPECT_EQ(log->opened[0].dst_port, local->port());
      EXPECT_EQ(log->opened[0].src_port, port_a);
    } else {
      EXPECT_TRUE(log->opened.empty());
    }
  }
  pair_->in_game([&] { datapath_.reset(); });
  const std::string state = pair_->game_command("nft list tables; ip rule show");
  EXPECT_EQ(state.find("halvora"), std::string::npos) << state;
  EXPECT_EQ(state.find("18518"), std::string::npos) << state;
}

// The answer socket's datagrams as the kernel and a sniffer see them: from the address:port we chose, with the
// payload intact and a UDP checksum that verifies (loopback may skip the check, so it is recomputed here).
TEST_F(NftDatapath, AnAnswerSocketSendsAsTheGivenServerWithAValidChecksum) {
  pair_->in_game([&] {
    auto answer = open_answer_socket(nft::kOwnMark);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    const int sniff = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    const int game = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sniff, 0);
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof g;
    ASSERT_EQ(::bind(game, reinterpret_cast<sockaddr*>(&g), sizeof g), 0);
    ASSERT_EQ(::getsockname(game, reinterpret_cast<sockaddr*>(&g), &len), 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(ntohs(g.sin_port) == 40000 ? 40001 : 40000);  // nobody needs to hold it

    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1400}}) {
      SCOPED_TRACE(size);
      std::vector<std::uint8_t> payload(size);
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
      ASSERT_TRUE(send_as_server(*answer, server, g, payload.data(), payload.size()));

      std::array<std::uint8_t, 2048> got{};
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      pollfd p{game, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the game got nothing";
      const ssize_t n = ::recvfrom(game, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      ASSERT_EQ(n, static_cast<ssize_t>(size));
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin()));
      EXPECT_EQ(from.sin_addr.s_addr, server.sin_addr.s_addr);
      EXPECT_EQ(from.sin_port, server.sin_port);

      // The sniffer sees every UDP datagram here; ours is the one from the chosen port to the game's.
      bool seen = false;
      while (!seen) {
        pollfd q{sniff, POLLIN, 0};
        ASSERT_EQ(::poll(&q, 1, 5000), 1) << "the sniffer got nothing";
        const ssize_t m = ::recv(sniff, got.data(), got.size(), 0);
        ASSERT_GE(m, static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)));
        iphdr ip{};
        udphdr udp{};
        std::memcpy(&ip, got.data(), sizeof ip);
        std::memcpy(&udp, got.data() + ip.ihl * 4u, sizeof udp);
        if (udp.source != server.sin_port || udp.dest != g.sin_port) continue;
        seen = true;
        ASSERT_NE(udp.check, 0) << "a checksum is sent";
        std::uint32_t acc = ntohs(static_cast<std::uint16_t>(ip.saddr >> 16)) +
                            ntohs(static_cast<std::uint16_t>(ip.saddr)) +
                            ntohs(static_cast<std::uint16_t>(ip.daddr >> 16)) +
                            ntohs(static_cast<std::uint16_t>(ip.daddr)) + IPPROTO_UDP + ntohs(udp.len);
        const std::uint8_t* u = got.data() + ip.ihl * 4u;
        const std::size_t ulen = ntohs(udp.len);
        for (std::size_t i = 0; i < ulen; i += 2)
          acc += static_cast<std::uint32_t>(u[i] << 8 | (i + 1 < ulen ? u[i + 1] : 0));
        while ((acc >> 16) != 0) acc = (acc & 0xFFFF) + (acc >> 16);
        EXPECT_EQ(acc, 0xFFFFu) << "the checksum verifies";
      }
    }
    ::close(sniff);
    ::close(game);
    ::close(*answer);
  });
}

using Owners = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
Owners sorted(Owners o) {
  std::sort(o.begin(), o.end());
  return o;
}

// The reader that asks every second walks every process's descriptors only when the table shows a socket it has not
// attributed yet: a table that shows the same sockets is answered from the last walk, and a socket that closed with
// its owner needs none.
TEST(UdpOwnerReader, WalksTheDescriptorsOnlyForASocketItHasNotSeen) {
  std::string why;
  auto pair = NetnsPair::create(why);
  if (!pair) GTEST_SKIP() << why;
  pair->in_game([&] {
    UdpOwnerReader read(std::chrono::hours(1));
    UdpGame game;
    const auto pid = static_cast<std::uint32_t>(game.pid());
    const std::uint16_t first = game.open_socket().second;
    EXPECT_EQ(read(), (Owners{{first, pid}}));
    EXPECT_EQ(read(), (Owners{{first, pid}}));
    EXPECT_EQ(read.walks(), 1u);

    const std::uint16_t second = game.open_socket().second;
    EXPECT_EQ(sorted(read()), sorted({{first, pid}, {second, pid}}));
    EXPECT_EQ(read.walks(), 2u);
    {
      UdpGame other;
      const std::uint16_t its = other.open_socket().second;
      EXPECT_EQ(sorted(read()), sorted({{first, pid}, {second, pid}, {its, static_cast<std::uint32_t>(other.pid())}}));
      EXPECT_EQ(read.walks(), 3u);
    }
    EXPECT_EQ(sorted(read()), sorted({{first, pid}, {second, pid}}));
    EXPECT_EQ(read.walks(), 3u);
    // What a walk finds agrees with the reader's answer.
    EXPECT_EQ(sorted(udp_owners_here()), sorted(read()));
    // A copy (each datapath's options hold one) starts with nothing found and walks for itself.
    UdpOwnerReader copy = read;
    EXPECT_EQ(sorted(copy()), sorted({{first, pid}, {second, pid}}));
    EXPECT_EQ(copy.walks(), 1u);
    EXPECT_EQ(read.walks(), 3u);
  });
}

// With a scope, a walk reads only the processes its test admits: another process's socket has no owner in the
// answers, and is not walked for again while the table shows it. A new generation brings a walk with the new test.
TEST(UdpOwnerReader, AScopedWalkReadsOnlyTheProcessesItsTestAdmits) {
  std::string why;
  auto pair = NetnsPair::create(why);
  if (!pair) GTEST_SKIP() << why;
  pair->in_game([&] {
    UdpGame game, chat;
    const auto game_pid = static_cast<std::uint32_t>(game.pid());
    const auto chat_pid = static_cast<std::uint32_t>(chat.pid());
    const std::uint16_t game_port = game.open_socket().second;
    const std::uint16_t chat_port = chat.open_socket().second;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> chat_admitted{false};
    std::atomic<int> tests_made{0};
    UdpOwnerReader read(std::chrono::hours(1));
    read.set_scope({[&] {
                      tests_made.fetch_add(1);
                      return std::function<bool(std::uint32_t)>(
                          [&](std::uint32_t pid) { return pid == game_pid || (chat_admitted && pid == chat_pid); });
                    },
                    [&] { return generation.load(); }});
    EXPECT_EQ(read(), (Owners{{game_port, game_pid}}));
    EXPECT_EQ(read(), (Owners{{game_port, game_pid}}));
    EXPECT_EQ(read.walks(), 1u) << "a socket found to have no admitted owner is not walked for again";
    EXPECT_EQ(tests_made.load(), 1) << "one test per walk";

    chat_admitted = true;
    EXPECT_EQ(read(), (Owners{{game_port, game_pid}})) << "the same generation: the last walk answers";
    generation = 1;
    EXPECT_EQ(sorted(read()), sorted({{game_port, game_pid}, {chat_port, chat_pid}}));
    EXPECT_EQ(read.walks(), 2u);
    EXPECT_EQ(read(), read());
    EXPECT_EQ(read.walks(), 2u);
  });
}

// A flow socket is read in runs: a lone datagram takes one call, which shows the socket empty by coming back short,
// and a burst comes in order in runs of the reader's slots, each datagram whole, with the room asked for in front
// of it and the kernel's receive time when asked for.
TEST(FlowReader, ReadsALoneDatagramInOneCallAndABurstInOrderedRuns) {
  const auto bound = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  const int flow = bound(), game = bound();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(flow, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::connect(game, reinterpret_cast<sockaddr*>(&a), len), 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(flow, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  const auto send = [&](const std::string& text) {
    ASSERT_EQ(::send(game, text.data(), text.size(), 0), ssize_t(text.size()));
  };
  constexpr std::size_t kHeadroom = 6;
  FlowReader reader(kHeadroom);
  EXPECT_EQ(reader.read(flow, true), 0u);  // nothing queued

  send("alone");
  ASSERT_EQ(reader.read(flow, true), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.data(0)), reader.size(0)), "alone");
  EXPECT_GT(reader.received_ns(0), 0);

  constexpr std::size_t kBurst = 2 * FlowReader::kSlots + 3;
  const std::string big(65'507, 'x');  // the largest UDP payload IPv4 carries, in the burst's second slot
  for (std::size_t i = 0; i < kBurst; ++i) send(i == 1 ? big : fmt::format("d{}", i));
  std::vector<std::string> got;
  std::vector<std::size_t> runs;
  for (;;) {
    const std::size_t n = reader.read(flow, false);
    runs.push_back(n);
    // The room in front of each datagram is the caller's to write: it overwrites no other datagram.
    for (std::size_t i = 0; i < n; ++i) std::memset(reader.data(i) - kHeadroom, 0xEE, kHeadroom);
    for (std::size_t i = 0; i < n; ++i) {
      got.emplace_back(reinterpret_cast<const char*>(reader.data(i)), reader.size(i));
      EXPECT_EQ(reader.received_ns(i), 0);
    }
    if (n < FlowReader::kSlots) break;
  }
  EXPECT_EQ(runs, (std::vector<std::size_t>{FlowReader::kSlots, FlowReader::kSlots, 3}));
  ASSERT_EQ(got.size(), kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) EXPECT_EQ(got[i], i == 1 ? big : fmt::format("d{}", i)) << i;
  ::close(flow);
  ::close(game);
}

}  // namespace
}  // namespace tervik::intercept
