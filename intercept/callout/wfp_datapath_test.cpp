#include "intercept/callout/wfp_datapath.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "intercept/datapath_thread.hpp"
#include "platform/sim_wfp_driver.hpp"
#include "platform/wfp_v3_wire.hpp"
#include "testing/hand_clock.hpp"
#include "testing/wait.hpp"

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;
using platform::SimWfpDriver;
namespace w = platform::wfp_wire;

constexpr std::uint32_t kGamePid = 4242;
constexpr std::uint16_t kGamePort = 27015;    // routed through the sink
constexpr std::uint16_t kNoSinkPort = 27016;  // the factory opens no sink
constexpr std::uint16_t kDirectPort = 27017;  // the sink declines and reports direct
constexpr std::uint16_t kRefusePort = 27018;  // the sink declines but stays
constexpr std::uint16_t kBypassPort = 3478;   // the game's own excluded port
const Ipv4Bytes kLocal{10, 0, 0, 2};
const Ipv4Bytes kServer{203, 0, 113, 9};

using tervik::testing::eventually;
using tervik::testing::HandClock;

/// What the fake session side saw; shared by the factory and its sinks.
struct SinkLog {
  std::mutex mutex;
  std::vector<FlowKey> noted, opened;
  std::vector<Bytes> routed;
  std::atomic<int> sinks_alive{0};
  std::atomic<int> replies_per_packet{1};
  std::vector<std::unique_ptr<ReplyPath>> paths;  // kept to send replies later
};

class FakeSink final : public FlowSink {
 public:
  FakeSink(std::shared_ptr<SinkLog> log, ReplyPath path, std::uint16_t port)
      : log_(std::move(log)), path_(std::move(path)), port_(port) {
    ++log_->sinks_alive;
  }
  ~FakeSink() override { --log_->sinks_alive; }
  bool route_flow_packet(ByteSpan payload) override {
    if (port_ == kDirectPort || port_ == kRefusePort) return false;
    {
      std::lock_guard lock(log_->mutex);
      log_->routed.emplace_back(payload.begin(), payload.end());
    }
    // Answer like a relay would: the reply is the payload reversed.
    Bytes reply(payload.rbegin(), payload.rend());
    const int replies = log_->replies_per_packet;
    for (int i = 0; i < replies; ++i) (void)path_.inject_reply(reply);
    return true;
  }
  bool flow_is_direct() override { return port_ == kDirectPort; }

 private:
  std::shared_ptr<SinkLog> log_;
  ReplyPath path_;
  std::uint16_t port_;
};

class FakeFactory final : public FlowSinkFactory {
 public:
  explicit FakeFactory(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  std::unique_ptr<FlowSink> open_flow_sink(const FlowKey& key, ReplyPath path) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->opened.push_back(key);
      log_->paths.push_back(std::make_unique<ReplyPath>(path));
    }
    if (key.dst_port == kNoSinkPort) return nullptr;
    return std::make_unique<FakeSink>(log_, std::move(path), key.dst_port);
  }
  void note_flow_destination(const FlowKey& key) override {
    std::lock_guard lock(log_->mutex);
    log_->noted.push_back(key);
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

/// Routes the pids it was told about; everything else is not a game.
class FakeRouter final : public ProcessRouter {
 public:
  FakeRouter(std::uint32_t own_pid, std::shared_ptr<SinkLog> log) : own_pid_(own_pid), log_(std::move(log)) {}
  ProcessClassification classify_process(std::uint32_t pid,
                                         const std::shared_ptr<RoutingDecisionSink>& decisions) override {
    std::lock_guard lock(mutex_);
    ++calls_[pid];
    if (pid == own_pid_) return OwnProcess{};
    if (deferred_games_.contains(pid)) {
      deferred_sinks_[pid] = decisions;
      return RoutingPending{};
    }
    if (!games_.contains(pid)) return NotRouted{};
    return Routed{{kBypassPort}, std::make_unique<FakeFactory>(log_)};
  }
  /// `pid` is answered "pending" until decide() routes it.
  void defer_game(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    deferred_games_.insert(pid);
  }
  bool decide(std::uint32_t pid) {
    std::shared_ptr<RoutingDecisionSink> sink;
    {
      std::lock_guard lock(mutex_);
      sink = deferred_sinks_[pid];
    }
    return sink && sink->deliver(pid, Routed{{kBypassPort}, std::make_unique<FakeFactory>(log_)});
  }
  void add_game(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    games_.insert(pid);
  }
  int calls(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    return calls_[pid];
  }

 private:
  std::mutex mutex_;
  std::uint32_t own_pid_;
  std::shared_ptr<SinkLog> log_;
  std::set<std::uint32_t> games_;
  std::map<std::uint32_t, int> calls_;
  std::set<std::uint32_t> deferred_games_;
  std::map<std::uint32_t, std::shared_ptr<RoutingDecisionSink>> deferred_sinks_;
};

/// A process list the test controls.
struct FakeProcesses {
  std::mutex mutex;
  std::vector<std::uint32_t> pids;
  std::function<std::error_code(std::vector<std::uint32_t>&)> source() {
    return [this](std::vector<std::uint32_t>& out) {
      std::lock_guard lock(mutex);
      out = pids;
      return std::error_code{};
    };
  }
  void set(std::vector<std::uint32_t> p) {
    std::lock_guard lock(mutex);
    pids = std::move(p);
  }
};

SimWfpDriver::Datagram from_game(std::uint32_t pid, std::uint16_t dst_port, Bytes payload,
                                 std::uint16_t src_port = 50000) {
  SimWfpDriver::Datagram d;
  d.pid = pid;
  d.if_index = 7;
  d.src_addr = kLocal;
  d.src_port = src_port;
  d.dst_addr = kServer;
  d.dst_port = dst_port;
  d.payload = std::move(payload);
  return d;
}

int datapath_threads_alive() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("hvz-wfp-")) ++n;
    }
    ::closedir(d);
  }
  return n;
}

struct DatapathTest : ::testing::Test {
  std::string path =
      "\\\\.\\TervikWfpV3-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<SimWfpDriver> driver = SimWfpDriver::create();
  platform::DeviceRegistration reg = platform::register_device(path, driver);
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>(own_pid, log);
  FakeProcesses processes;
  HandClock clock;
  CaptureConfig config;

  WfpDatapathOptions options() {
    WfpDatapathOptions o;
    o.device_path = path;
    o.enum_process_ids = processes.source();
    o.idle_reconcile_interval = 10ms;
    o.games_reconcile_interval = 10ms;
    o.clock = &clock;
    return o;
  }
  WfpDatapathHandle start() {
    auto h = start_wfp_datapath(router, own_pid, config, options());
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return std::move(*h);
  }
  std::size_t routed_count() {
    std::lock_guard lock(log->mutex);
    return log->routed.size();
  }
  std::size_t opened_count() {
    std::lock_guard lock(log->mutex);
    return log->opened.size();
  }
};

struct DatapathModes : DatapathTest, ::testing::WithParamInterface<bool> {};

TEST_P(DatapathModes, GamePacketsReachTheirSinkEverythingElsePassesUnchanged) {
  const bool ring_mode = GetParam();
  if (!ring_mode) driver->fail_control(w::kMapRing, std::make_error_code(std::errc::not_supported));
  config.callout_option = 1;
  router->add_game(kGamePid);
  processes.set({1, own_pid, kGamePid});
  WfpDatapathHandle dp = start();
  // Registered before any thread started, with the option byte as flags.
  EXPECT_TRUE(driver->is_registered(kGamePid));
  EXPECT_EQ(driver->register_flags(kGamePid), 1u);
  EXPECT_EQ(driver->excluded_ports(), (std::vector<std::uint16_t>{53, 80, 443, 853}));
  EXPECT_EQ(router->calls(own_pid), 1);
  ASSERT_TRUE(eventually([&] { return ring_mode == driver->ring_mapped(); }));
  EXPECT_EQ(dp.name(), "wfp_v3");
  EXPECT_TRUE(dp.is_running());

  // A stale registration the datapath does not know: diverted by the driver, foreign to the datapath.
  auto other = platform::open_device(path);
  ASSERT_TRUE(other);
  Bytes reg(w::kPidRequest, 0);
  store_le32(reg.data(), 77);
  ASSERT_TRUE(other->control(w::kRegisterPid, reg, {}));

  auto send = [&](const SimWfpDriver::Datagram& d) {
    // The ring holds 256 packets; wait for room rather than lose one.
    while (ring_mode && driver->ring_free_slots() == 0) std::this_thread::sleep_for(100us);
    return driver->send_from_process(d);
  };
  EXPECT_EQ(send(from_game(kGamePid, kGamePort, {1, 2, 3})), SimWfpDriver::SendVerdict::Diverted);
  EXPECT_EQ(send(from_game(kGamePid, kGamePort, {4, 5})), SimWfpDriver::SendVerdict::Diverted);
  ASSERT_TRUE(eventually([&] { return routed_count() == 2 && driver->delivered_count() == 2; }));

  // Replies go back inbound on the flow's interface with addresses and ports swapped.
  auto delivered = driver->take_delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, (Bytes{3, 2, 1}));
  EXPECT_EQ(delivered[0].if_index, 7u);
  EXPECT_EQ(delivered[0].src_addr, kServer);
  EXPECT_EQ(delivered[0].src_port, kGamePort);
  EXPECT_EQ(delivered[0].dst_addr, kLocal);
  EXPECT_EQ(delivered[0].dst_port, 50000);
  EXPECT_EQ(delivered[0].pid, 0u);
  {
    std::lock_guard lock(log->mutex);
    ASSERT_EQ(log->noted.size(), 1u);  // one flow: noted and opened once
    ASSERT_EQ(log->opened.size(), 1u);
    EXPECT_EQ(log->opened[0], (FlowKey{7, kLocal, 50000, kServer, kGamePort}));
  }
  // A direct packet from the sink leaves unchanged on the flow.
  ASSERT_TRUE(log->paths[0]->inject_direct(Bytes{9, 9}));
  ASSERT_TRUE(eventually([&] { return driver->network_count() == 1; }));
  auto network = driver->take_network();
  EXPECT_EQ(network[0].dst_addr, kServer);
  EXPECT_EQ(network[0].dst_port, kGamePort);
  EXPECT_EQ(network[0].src_port, 50000);

  // Everything not routed reaches the network exactly as sent.
  const SimWfpDriver::Datagram unchanged[] = {
      from_game(77, kGamePort, {0x77}),          // foreign pid
      from_game(kGamePid, kBypassPort, {0xB1}),  // the game's own excluded port
      from_game(kGamePid, kNoSinkPort, {0xC1}),  // flow without a sink
      from_game(kGamePid, kDirectPort, {0xD1}),  // sink reports direct: flow closed
      from_game(kGamePid, kDirectPort, {0xD2}),  // later packets of the closed flow
      from_game(kGamePid, 53, {0x53}),           // driver-wide excluded port: never diverted
  };
  for (const auto& d : unchanged) send(d);
  send(from_game(kGamePid, kRefusePort, {0xEE}));  // declined, flow stays: dropped
  ASSERT_TRUE(eventually([&] { return driver->network_count() == 1 + std::size(unchanged); }));
  network = driver->take_network();
  ASSERT_EQ(network.size(), std::size(unchanged));
  std::map<Bytes, SimWfpDriver::Datagram> by_payload;
  for (auto& n : network) by_payload[n.payload] = n;
  for (const auto& d : unchanged) {
    SCOPED_TRACE(int(d.payload[0]));
    ASSERT_TRUE(by_payload.contains(d.payload));
    const auto& n = by_payload[d.payload];
    EXPECT_EQ(n.dst_port, d.dst_port);
    EXPECT_EQ(n.src_port, d.src_port);
    EXPECT_EQ(n.dst_addr, d.dst_addr);
    EXPECT_EQ(n.src_addr, d.src_addr);
    EXPECT_EQ(n.if_index, d.if_index);
  }
  EXPECT_EQ(routed_count(), 2u);

  const auto& c = dp.shared()->counters;
  // The total is bumped as a packet is read; its batch's per-game figures and latencies land later.
  ASSERT_TRUE(eventually([&] {
    const auto s = snapshot_game_stats(*dp.shared(), kGamePid, MonoClock::now());
    return c.packets.load() == 8 && c.game_packets.load() == 7 && s && s->packets == 7 && s->drops_total == 1 &&
           s->replies_injected == 3 && s->latency.count == 6 && s->stages.wake_to_routed.count == 6;
  }));
  EXPECT_EQ(c.foreign_packets.load(), 1u);
  EXPECT_EQ(c.game_packets.load(), 7u);
  EXPECT_EQ(c.reinject_errors.load(), 0u);
  const auto stats = snapshot_game_stats(*dp.shared(), kGamePid, MonoClock::now());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->packets, 7u);
  EXPECT_EQ(stats->overlay_packets, 2u);
  EXPECT_EQ(stats->overlay_bytes, 5u);
  EXPECT_EQ(stats->direct_packets, 4u);
  EXPECT_EQ(stats->direct_bytes, 4u);
  EXPECT_EQ(stats->fixed_egress_drops, 1u);
  EXPECT_EQ(stats->replies_injected, 3u);
  EXPECT_EQ(stats->drops_total, 1u);
  EXPECT_EQ(stats->latency.count, 6u);  // two routed, four passed through
  EXPECT_EQ(stats->stages.wake_to_routed.count, 6u);
  EXPECT_EQ(fill_capture_stats(*dp.shared(), MonoClock::now()).latency.count, 7u);
  EXPECT_EQ(collect_datapath_stats().size(), 1u);

  dp.stop();
  EXPECT_FALSE(dp.is_running());
  // A joined thread leaves the task list a moment after the join returns.
  EXPECT_TRUE(eventually([] { return datapath_threads_alive() == 0; }, 2s));
  EXPECT_EQ(driver->open_handle_count(), 1u);  // only the test's own handle
}

INSTANTIATE_TEST_SUITE_P(RingAndReceive, DatapathModes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Ring" : "ReceiveBatch"; });

TEST_F(DatapathTest, ExitedProcessIsUnregisteredAndReclassified) {
  router->add_game(kGamePid);
  processes.set({own_pid, kGamePid, 500});
  WfpDatapathHandle dp = start();
  ASSERT_TRUE(driver->is_registered(kGamePid));
  EXPECT_EQ(router->calls(500), 1);

  // Capture supervision reports the exit: unregistered and forgotten, then classified afresh while the pid
  // is still listed.
  dp.notify_process_exit(kGamePid);
  ASSERT_TRUE(eventually([&] { return router->calls(kGamePid) == 2; }));
  const auto log1 = driver->unregister_log();
  ASSERT_FALSE(log1.empty());
  EXPECT_EQ(log1.front(), kGamePid);
  ASSERT_TRUE(eventually([&] { return driver->is_registered(kGamePid); }));

  // The pid vanishes from the process list: unregistered, statistics gone; a non-game pid that vanishes
  // issues nothing.
  processes.set({own_pid});
  ASSERT_TRUE(eventually([&] { return !driver->is_registered(kGamePid); }));
  EXPECT_FALSE(snapshot_game_stats(*dp.shared(), kGamePid, MonoClock::now()).has_value());
  const auto log2 = driver->unregister_log();
  EXPECT_EQ(std::count(log2.begin(), log2.end(), 500u), 0);
  // Pid reused later: classified afresh.
  processes.set({own_pid, 500});
  ASSERT_TRUE(eventually([&] { return router->calls(500) == 2; }));
}

TEST_F(DatapathTest, RealProcessThatExitsIsUnregistered) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto game = static_cast<std::uint32_t>(child);
  router->add_game(game);
  WfpDatapathOptions o = options();
  o.enum_process_ids = nullptr;  // the real process table
  auto dp = start_wfp_datapath(router, own_pid, config, o);
  ASSERT_TRUE(dp);
  EXPECT_TRUE(driver->is_registered(game));
  EXPECT_EQ(router->calls(own_pid), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return !driver->is_registered(game); }));
  const auto log1 = driver->unregister_log();
  EXPECT_NE(std::find(log1.begin(), log1.end(), game), log1.end());
}

TEST_F(DatapathTest, RepliesAreBatchedBy64) {
  router->add_game(kGamePid);
  processes.set({kGamePid});
  WfpDatapathHandle dp = start();
  ASSERT_TRUE(eventually([&] { return driver->ring_mapped(); }));
  driver->send_from_process(from_game(kGamePid, kGamePort, {1}));  // one reply
  ASSERT_TRUE(eventually([&] { return driver->control_calls(w::kInjectBatch) == 1; }));
  log->replies_per_packet = 70;
  driver->send_from_process(from_game(kGamePid, kGamePort, {2}));  // 70 replies queued within one batch
  ASSERT_TRUE(eventually([&] { return routed_count() == 2; }));
  ASSERT_TRUE(eventually([&] { return driver->delivered_count() == 71; }));
  EXPECT_EQ(driver->inject_batch_sizes(), (std::vector<std::uint32_t>{1, 64, 6}));
  // Counted once the driver call has returned.
  ASSERT_TRUE(eventually(
      [&] { return snapshot_game_stats(*dp.shared(), kGamePid, MonoClock::now())->replies_injected == 71; }));
  EXPECT_EQ(snapshot_game_stats(*dp.shared(), kGamePid, MonoClock::now())->reply_batches, 3u);
}

// The driver carries payloads of up to 1500 bytes: a larger reply is counted against its game, never lost
// without a trace, and the replies around it still go out.
TEST_F(DatapathTest, ReplyLargerThanTheDriverCarriesIsCounted) {
  router->add_game(kGamePid);
  processes.set({kGamePid});
  WfpDatapathHandle dp = start();
  ASSERT_TRUE(eventually([&] { return driver->ring_mapped(); }));
  driver->send_from_process(from_game(kGamePid, kGamePort, {1}));
  ASSERT_TRUE(eventually([&] { return driver->delivered_count() == 1; }));
  ReplyPath& path = [&]() -> ReplyPath& {
    std::lock_guard lock(log->mutex);
    return *log->paths.front();
  }();
  EXPECT_TRUE(path.inject_reply(Bytes(w::kMaxPayload, 0xab)));
  EXPECT_FALSE(path.inject_reply(Bytes(w::kMaxPayload + 1, 0xcd)));
  EXPECT_TRUE(path.inject_reply(Bytes{7}));
  ASSERT_TRUE(eventually([&] { return driver->delivered_count() == 3; }));
  const auto delivered = driver->take_delivered();
  EXPECT_EQ(delivered[1].payload.size(), w::kMaxPayload);
  EXPECT_EQ(delivered[2].payload, Bytes{7});
  ASSERT_TRUE(
      eventually([&] { return snapshot_game_stats(*dp.shared(), kGamePid, MonoClock::now())->replies_injected == 3; }));
  EXPECT_EQ(snapshot_game_stats(*dp.shared(), kGamePid, MonoClock::now())->reply_inject_errors, 1u);
}

// The router cannot decide at once: reconciliation goes on without waiting, and the decision, when it arrives,
// registers the game with the driver and gives its flows their sinks.
// The datapath reads its table of games without a lock while the supervisor replaces it: a game that leaves
// and comes back again and again under a stream of its packets never leaves a batch on a freed entry or sink
// (AddressSanitizer watches), and once the churn stops the game's packets reach a sink of its newest entry.
TEST_F(DatapathTest, GamesLeavingAndComingBackUnderTrafficFreeNothingABatchUses) {
  router->add_game(kGamePid);
  processes.set({own_pid, kGamePid});
  WfpDatapathHandle dp = start();
  ASSERT_TRUE(eventually([&] { return driver->ring_mapped(); }));
  std::atomic<bool> done{false};
  std::thread game([&] {
    for (std::uint16_t i = 0; !done.load(); ++i) {
      (void)driver->send_from_process(from_game(kGamePid, kGamePort, {1}, static_cast<std::uint16_t>(50000 + i % 8)));
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const int asked = router->calls(kGamePid);
    const std::size_t opened = opened_count();
    ASSERT_TRUE(dp.notify_process_exit(kGamePid));
    ASSERT_TRUE(eventually([&] { return router->calls(kGamePid) > asked && driver->is_registered(kGamePid); }));
    // Only the game's new entry opens sinks now: a batch after the change routed through it.
    ASSERT_TRUE(eventually([&] { return opened_count() > opened; }));
  }
  done = true;
  game.join();

  const std::size_t routed = routed_count();
  driver->send_from_process(from_game(kGamePid, kGamePort, {2}));
  ASSERT_TRUE(eventually([&] { return routed_count() > routed; }));
  // Entries of the games that left go with the tables replaced, by the supervisor's next pass at the latest.
  ASSERT_TRUE(eventually([&] { return log->sinks_alive <= 8; }));
}

TEST_F(DatapathTest, RoutingDecidedLaterRegistersTheGame) {
  router->defer_game(kGamePid);
  processes.set({kGamePid});
  WfpDatapathHandle dp = start();
  EXPECT_FALSE(driver->is_registered(kGamePid));
  EXPECT_EQ(router->calls(kGamePid), 1);

  ASSERT_TRUE(router->decide(kGamePid));
  ASSERT_TRUE(eventually([&] { return driver->is_registered(kGamePid); }));
  ASSERT_TRUE(eventually([&] { return driver->ring_mapped(); }));
  driver->send_from_process(from_game(kGamePid, kGamePort, {1, 2}));
  ASSERT_TRUE(eventually([&] { return routed_count() == 1; }));
  EXPECT_EQ(router->calls(kGamePid), 1);

  dp.stop();
  EXPECT_FALSE(router->decide(kGamePid));
}

TEST_F(DatapathTest, StopReachesTheInjectThreadThroughAFullReplyQueue) {
  router->add_game(kGamePid);
  processes.set({kGamePid});
  WfpDatapathHandle dp = start();
  ASSERT_TRUE(eventually([&] { return driver->ring_mapped(); }));
  driver->hold_injections(true);
  log->replies_per_packet = 5000;  // more than the queue holds
  driver->send_from_process(from_game(kGamePid, kGamePort, {1}));
  ASSERT_TRUE(
      eventually([&] { return snapshot_game_stats(*dp.shared(), kGamePid, MonoClock::now())->reply_queue_full > 0; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    dp.stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped);  // waiting for room, not dropping the stop command
  driver->hold_injections(false);
  stopper.join();
  EXPECT_TRUE(stopped);
  // A joined thread leaves the task list a moment after the join returns.
  EXPECT_TRUE(eventually([] { return datapath_threads_alive() == 0; }, 2s));
  EXPECT_EQ(driver->open_handle_count(), 0u);
  // A sink that outlives the datapath sees a closed channel.
  EXPECT_FALSE(log->paths[0]->inject_reply(Bytes{1}));
}

TEST_F(DatapathTest, StopWhileBlockedInReceiveJoinsEveryThread) {
  driver->fail_control(w::kMapRing, std::make_error_code(std::errc::not_supported));
  processes.set({own_pid});
  WfpDatapathHandle dp = start();
  EXPECT_EQ(driver->open_handle_count(), 4u);
  ASSERT_TRUE(eventually([&] { return driver->control_calls(w::kRecvBatch) >= 1; }));
  ASSERT_TRUE(eventually([&] { return datapath_threads_alive() == 3; }));
  dp.stop();
  // A joined thread leaves the task list a moment after the join returns.
  EXPECT_TRUE(eventually([] { return datapath_threads_alive() == 0; }, 2s));
  EXPECT_EQ(driver->open_handle_count(), 0u);
  EXPECT_EQ(driver->control_calls(w::kStopDatapath), 1u);
  EXPECT_FALSE(dp.is_running());
}

TEST_F(DatapathTest, StartFailuresCloseEverything) {
  driver->fail_open(std::make_error_code(std::errc::no_such_device));
  auto r = start_wfp_datapath(router, own_pid, config, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WFP callout driver error: failed to open WFP v3 device '" + path +
                                     "': No such device (ensure TervikWfpV3 service is started)");
  driver->clear_failures();

  config.excluded_ports.assign(65, 1);
  r = start_wfp_datapath(router, own_pid, config, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WFP callout driver error: excluded port count 65 exceeds max 64");
  EXPECT_EQ(driver->open_handle_count(), 0u);

  config.excluded_ports = {53};
  driver->fail_control(w::kSetExcludedPorts, std::make_error_code(std::errc::permission_denied));
  r = start_wfp_datapath(router, own_pid, config, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WFP callout driver error: DeviceIoControl(0x0012e408) failed: Permission denied");
  EXPECT_EQ(driver->open_handle_count(), 0u);
  // A joined thread leaves the task list a moment after the join returns.
  EXPECT_TRUE(eventually([] { return datapath_threads_alive() == 0; }, 2s));
}

TEST_F(DatapathTest, RegisterFailureIsLoggedAndTheNextPidIsTried) {
  router->add_game(100);
  router->add_game(101);
  processes.set({100, 101});
  driver->fail_control(w::kRegisterPid, std::make_error_code(std::errc::io_error), 1);
  WfpDatapathHandle dp = start();
  EXPECT_EQ(driver->control_calls(w::kRegisterPid), 2u);
  EXPECT_EQ(driver->registered_pids().size(), 1u);
}

TEST_F(DatapathTest, IdleFlowsExpireOnlyAbove256Flows) {
  router->add_game(kGamePid);
  processes.set({kGamePid});
  WfpDatapathHandle dp = start();
  ASSERT_TRUE(eventually([&] { return driver->ring_mapped(); }));
  auto send_flows = [&](int n, std::uint16_t first_port) {
    for (int i = 0; i < n; ++i) {
      while (driver->ring_free_slots() == 0) std::this_thread::sleep_for(100us);
      driver->send_from_process(from_game(kGamePid, kGamePort, {1}, static_cast<std::uint16_t>(first_port + i)));
    }
  };
  send_flows(200, 10000);
  ASSERT_TRUE(eventually([&] { return log->sinks_alive == 200; }));
  clock.advance(121s);
  send_flows(1, 20000);  // 201 flows: no scan
  ASSERT_TRUE(eventually([&] { return log->sinks_alive == 201; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log->sinks_alive, 201);

  send_flows(99, 20001);  // 300 flows, the first 200 idle for 121 s
  ASSERT_TRUE(eventually([&] { return log->sinks_alive == 100; }));
  clock.advance(119s);
  send_flows(1, 30000);  // the rest are 119 s idle: kept
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log->sinks_alive, 101);
}

}  // namespace
}  // namespace tervik::intercept
