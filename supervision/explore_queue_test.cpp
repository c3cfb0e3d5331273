#include "supervision/explore_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "testing/fake_quic_relay.hpp"
#include "testing/kit_relay_entry_source.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using tervik::testing::FakeQuicClientKit;
using tervik::testing::FakeQuicRelay;
using tervik::testing::KitRelayEntrySource;
using tervik::testing::TestCa;

TEST(ProbeTargetQueues, ClassZeroThreeTimesThenOneTurnForTheOthersAtThePacedRate) {
  ProbeTargetQueues q;
  for (std::uint32_t id = 1; id <= 7; ++id) q.enqueue(0, id);
  q.enqueue(2, 20);
  q.enqueue(2, 21);
  struct Step {
    std::chrono::nanoseconds at;
    std::optional<ProbePick> pick;
    const char* why;
  };
  constexpr auto g = ProbeTargetQueues::kPickSpacing;
  const Step steps[] = {
      {0ns, ProbePick{1, 0}, "first pick"},
      {100ms, std::nullopt, "too early"},
      {g - 1ns, std::nullopt, "one nanosecond early"},
      {g, ProbePick{2, 0}, "exactly one spacing later"},
      {2 * g, ProbePick{3, 0}, "third of class 0"},
      {3 * g, ProbePick{20, 2}, "the other classes' turn"},
      {3 * g - 1ms, std::nullopt, "the clock went back"},
      {4 * g, ProbePick{4, 0}, ""},
      {5 * g, ProbePick{5, 0}, ""},
      {6 * g, ProbePick{6, 0}, ""},
      {7 * g, ProbePick{21, 2}, ""},
      {8 * g, ProbePick{7, 0}, "class 0 again"},
      {9 * g, std::nullopt, "all empty"},
  };
  const MonoTime t0{std::chrono::seconds(1000)};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(fmt::format("step {}: {}", i, steps[i].why));
    EXPECT_EQ(q.next_pick(t0 + steps[i].at), steps[i].pick);
  }
  EXPECT_EQ(q.picks(), 9u);
}

TEST(ProbeTargetQueues, ThroughTheScheduleSeamIdsComeWithoutTheirClass) {
  ProbeTargetQueues queues;
  ProbeQueue& q = queues;
  q.enqueue(1, 5);
  q.enqueue(0, 6);
  const MonoTime t0{std::chrono::seconds(5)};
  EXPECT_EQ(q.next(t0), std::optional<std::uint32_t>(6));
  EXPECT_EQ(q.next(t0), std::nullopt) << "paced";
  EXPECT_EQ(q.next(t0 + ProbeTargetQueues::kPickSpacing), std::optional<std::uint32_t>(5));
}

TEST(ProbeTargetQueues, OtherClassesServeWhenClassZeroIsEmptyAndClassZeroWhenTheyAre) {
  ProbeTargetQueues q;
  q.enqueue(3, 30);
  q.enqueue(1, 10);
  const MonoTime t0{std::chrono::seconds(5)};
  constexpr auto g = ProbeTargetQueues::kPickSpacing;
  EXPECT_EQ(q.next_pick(t0), (ProbePick{10, 1})) << "first non-empty of classes 1 to 3";
  EXPECT_EQ(q.next_pick(t0 + g), (ProbePick{30, 3}));
  for (std::uint32_t id = 1; id <= 5; ++id) q.enqueue(0, id);
  for (std::uint32_t id = 1; id <= 5; ++id) EXPECT_EQ(q.next_pick(t0 + (id + 1) * g), (ProbePick{id, 0}));
}

TEST(ProbeTargetQueues, QueuedIdsAreDistinctAndAQueueHoldsSixtyFour) {
  ProbeTargetQueues q;
  q.enqueue(1, 7);
  q.enqueue(1, 7);
  EXPECT_EQ(q.size(1), 1u);
  for (std::uint32_t id = 100; id < 200; ++id) q.enqueue(0, id);
  EXPECT_EQ(q.size(0), ProbeTargetQueues::kCapacity);
  q.enqueue(0, 7);
  EXPECT_EQ(q.size(0), ProbeTargetQueues::kCapacity) << "a full queue takes nothing";
  EXPECT_EQ(q.size(1), 1u);
  const MonoTime t0{std::chrono::seconds(5)};
  EXPECT_EQ(q.next_pick(t0), (ProbePick{100, 0})) << "front first";
  q.enqueue(0, 500);
  EXPECT_EQ(q.size(0), ProbeTargetQueues::kCapacity) << "room again after a pick";
}

control::PathPlan explore_path(std::uint32_t relay_id, const FakeQuicRelay* relay = nullptr) {
  control::PathPlan p;
  p.role = control::PathRole::explore;
  p.ingress.relay_id = relay_id;
  p.egress_relay_id = relay_id;
  p.grant = fmt::format("grant-{}", relay_id);
  if (relay) {
    p.ingress.endpoint = SocketAddress::v4(127, 0, 0, 1, relay->endpoint().port());
    p.ingress.node_identity = relay->fingerprint();
  }
  return p;
}

TEST(ExploreOrder, RankedRelaysFirstUnrankedLastInPlanOrder) {
  const std::vector<control::PathPlan> plan = {explore_path(1), explore_path(2), explore_path(3), explore_path(4)};
  struct Row {
    std::vector<RelayRank> ranking;
    std::vector<std::uint32_t> order;
  };
  const Row rows[] = {
      {{}, {1, 2, 3, 4}},
      {{{3, 10.0}}, {3, 1, 2, 4}},
      {{{4, 1.0}, {2, 2.0}, {9, 3.0}}, {4, 2, 1, 3}},
  };
  for (const Row& r : rows) {
    std::vector<std::uint32_t> got;
    for (const auto& p : order_explore_candidates(plan, r.ranking)) got.push_back(p.ingress.relay_id);
    EXPECT_EQ(got, r.order);
  }
}

struct SinkLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProbeReplyResult> got;
  ProbeResultSink sink() {
    return [this](const ProbeReplyResult& r) {
      std::lock_guard lock(mu);
      got.push_back(r);
      cv.notify_all();
      return true;
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
};

class ExploreConnect : public ::testing::Test {
 protected:
  std::optional<ExploreCandidate> next(const control::SessionPlan& plan, const ExploreContext& context = {}) {
    return kit.run(
        connect_next_candidate(source, PathInterface{std::nullopt, 0, 1}, plan, context, cursor, results.sink()));
  }
  void stop(ExploreCandidate& c) {
    kit.run([&]() -> boost::asio::awaitable<void> {
      c.stop();
      co_return;
    }());
  }
  TestCa ca;
  FakeQuicClientKit kit{ca};
  KitRelayEntrySource source{kit};
  std::uint64_t cursor = 0;
  SinkLog results;
};

TEST_F(ExploreConnect, CandidatesTakeTurnsAlsoWhenOneFailsAndEachGetsAReplyReader) {
  FakeQuicRelay r1(ca), r2(ca), r3(ca);
  control::SessionPlan plan;
  plan.explore = {explore_path(1, &r1), explore_path(2, &r2), explore_path(3, &r3)};
  plan.explore[1].ingress.node_identity = std::string(64, 'a');  // relay 2 fails its pin check

  std::vector<std::optional<std::uint32_t>> connected;
  for (int turn = 0; turn < 4; ++turn) {
    auto c = next(plan);
    connected.push_back(c ? std::optional(c->plan.ingress.relay_id) : std::nullopt);
    if (c) stop(*c);
  }
  EXPECT_EQ(connected, (std::vector<std::optional<std::uint32_t>>{1, std::nullopt, 3, 1}));
  EXPECT_EQ(cursor, 4u);
  ASSERT_TRUE(r1.wait_for_grants(2, 10s));
  EXPECT_EQ(r1.grants()[0].request_type, kRoleStandby);
  EXPECT_EQ(r1.grants()[0].grant, "grant-1");
  EXPECT_EQ(r2.grants().size(), 0u);

  auto c = next(plan);  // relay 2's turn again: still failing
  EXPECT_FALSE(c.has_value());
  c = next(plan);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->plan.ingress.relay_id, 3u);
  const bool sent = kit.run([&]() -> boost::asio::awaitable<bool> {
    auto r = quic::send_liveness_probe(*c->probes, *c->link, 8, 1, 0, 0, SystemClock::instance().mono_now());
    co_return r.value_or(false);
  }());
  ASSERT_TRUE(sent);
  ASSERT_TRUE(results.wait_for(1));
  EXPECT_EQ(results.got[0].path_id, 3u);
  EXPECT_EQ(results.got[0].result.probe_tag, 8u);
  stop(*c);
  const bool open = kit.run([&]() -> boost::asio::awaitable<bool> { co_return quic::is_connection_open(*c->link); }());
  EXPECT_FALSE(open);
}

TEST_F(ExploreConnect, TheEstimateForTheDestinationPicksTheFirstCandidate) {
  FakeQuicRelay r1(ca), r2(ca), r3(ca);
  control::SessionPlan plan;
  plan.explore = {explore_path(1, &r1), explore_path(2, &r2), explore_path(3, &r3)};
  routing::RoutingTable table;
  for (std::uint32_t id : {1u, 2u, 3u}) table.egress_meta[id].relay_id = id;
  ExploreContext context;
  context.routing = routing::build_prefix_classifier(std::move(table), {});
  context.first_leg = [](std::uint32_t id) { return std::optional<double>(id == 3 ? 1.0 : 50.0); };
  context.destination = SocketAddress::v4(203, 0, 113, 5, 27015);
  auto c = next(plan, context);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->plan.ingress.relay_id, 3u);
  stop(*c);

  context.destination = SocketAddress{SocketAddress::Family::v6, {0x20, 0x01, 0x0d, 0xb8}, 27015, 0};
  c = next(plan, context);  // not classified, still ranked: relay 1 is second
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->plan.ingress.relay_id, 1u);
  stop(*c);
}

TEST_F(ExploreConnect, NothingForAnEmptyListOrALateAdmission) {
  control::SessionPlan plan;
  EXPECT_FALSE(next(plan).has_value());
  EXPECT_EQ(cursor, 0u);

  FakeQuicRelay dark(ca);
  dark.set_blackhole(true);
  plan.explore = {explore_path(1, &dark)};
  EXPECT_FALSE(next(plan).has_value());
  EXPECT_EQ(cursor, 1u);
}

}  // namespace
}  // namespace tervik::supervision
