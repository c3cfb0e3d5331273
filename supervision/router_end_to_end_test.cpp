// The router between a simulated datapath and QUIC relays on 127.0.0.1: holds, flushes, failsafe, duplication onto
// the secondary while the primary is dark, liveness failover, draining hand-over, relay rejection and the relay's
// flow budget. Waits are for events; no timing is asserted.
#include <algorithm>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "supervision/relay_admission.hpp"
#include "supervision/session_router.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/kit_relay_entry_source.hpp"
#include "testing/wait.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using tervik::testing::eventually;
using tervik::testing::FakeQuicClientKit;
using tervik::testing::FakeQuicRelay;
using tervik::testing::FakeQuicRelayOptions;
using tervik::testing::KitRelayEntrySource;
using tervik::testing::TestCa;
using Tag = intercept::InjectCommand::Tag;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);  // the test's own pacing
  }
  return pred();
}

Bytes numbered(std::uint32_t n) {
  Bytes b(32, 0x5A);
  store_be32(b.data(), n);
  return b;
}

std::uint32_t number_of(const Bytes& b) {
  return b.size() >= 4 ? load_be32(b.data()) : 0;
}

bool closed_with(const LinkPtr& l, std::string_view reason) {
  const auto r = l->connection->close_reason();
  return r && r->text.find(reason) != std::string::npos;
}

/// The real clock, except that it can stand still for a while (the test's stand-in for a fast machine).
class PausableClock final : public Clock {
 public:
  [[nodiscard]] MonoTime mono_now() const override {
    std::lock_guard lock(mu_);
    return paused_ ? *paused_ : MonoClock::now();
  }
  [[nodiscard]] std::uint64_t unix_ms() const override { return unix_ms_now(); }
  void pause() {
    std::lock_guard lock(mu_);
    paused_ = MonoClock::now();
  }
  void resume() {
    std::lock_guard lock(mu_);
    paused_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::optional<MonoTime> paused_;
};

/// The game's side of one flow: sends through the sink, collects what the router injects.
struct GameFlow {
  std::shared_ptr<intercept::ReplyChannel> channel = std::make_shared<intercept::ReplyChannel>(4096);
  intercept::FlowKey key;
  std::unique_ptr<RouterFlowSink> sink;
  std::vector<std::uint32_t> replies, direct;

  explicit GameFlow(std::uint8_t last_octet) : key{1, {192, 168, 1, 2}, 50000, {203, 0, 113, last_octet}, 27015} {}
  void open(SessionRouter& router, std::shared_ptr<TaskGuard> pacing) {
    sink = router.open_flow_sink(
        key,
        intercept::ReplyPath(channel, std::make_shared<intercept::FlowContext>(
                                          std::make_shared<intercept::GameCounters>(), key, 0, false)),
        std::move(pacing));
  }
  void drain() {
    intercept::InjectCommand cmd;
    while (channel->try_receive(cmd)) {
      const ByteSpan s = cmd.payload.span();
      (cmd.tag == Tag::Reply ? replies : direct).push_back(number_of(Bytes(s.begin(), s.end())));
    }
  }
  bool has_reply(std::uint32_t n) {
    drain();
    return std::ranges::find(replies, n) != replies.end();
  }
};

class RouterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { start_router(kit.io().get_executor()); }
  void start_router(const asio::any_io_executor& executor) {
    RouterSetup setup;
    setup.executor = executor;
    setup.clock = &clock;
    setup.dual_route = domain::DualRouteMode::Adaptive;
    auto created = create_session_router(std::move(setup));
    router = created.router;
    pacing = created.pacing;
  }
  /// The router's tasks then run only when the test runs `own_io`, so what is left to run can be seen.
  void move_router_to_own_executor() {
    router->close_router_state();
    pacing.reset();
    start_router(own_io.get_executor());
  }
  void TearDown() override {
    flows.clear();
    router->close_router_state();
    pacing.reset();
    router.reset();
    (void)testing::run_until_idle(own_io);  // lets a task there see its abort
    // Each path task holds its link until its abort, posted to the kit's thread, has ended it; a task still parked
    // on its link's receive when the kit stops would keep the link, its endpoint and itself alive for good.
    EXPECT_TRUE(eventually([&] { return std::ranges::all_of(links, [](const LinkPtr& l) { return l.use_count() == 1; }); },
                           30s))
        << "a path task outlived its router";
    links.clear();
    relays.clear();
  }
  FakeQuicRelay& add_relay(FakeQuicRelayOptions o = {}) {
    relays.push_back(std::make_unique<FakeQuicRelay>(ca, o));
    return *relays.back();
  }
  LinkPtr admit(FakeQuicRelay& relay, std::uint32_t relay_id, std::uint8_t role) {
    PathAdmission path{relay_id, relay.endpoint(), relay.fingerprint(), "grant"};
    auto link = kit.run(admit_relay_link(source, PathInterface{}, path, role));
    EXPECT_TRUE(link.has_value()) << link.error().text();
    if (!link) return nullptr;
    relay.align_clock(**link);
    links.push_back(*link);
    return *link;
  }
  GameFlow& flow(std::uint8_t last_octet) {
    flows.push_back(std::make_unique<GameFlow>(last_octet));
    flows.back()->open(*router, pacing);
    return *flows.back();
  }
  std::vector<std::uint32_t> flow_ids_seen(const FakeQuicRelay& relay, std::uint32_t flow_id) {
    std::vector<std::uint32_t> out;
    for (const Bytes& b : relay.datagrams()) {
      auto d = quic::decode_session_datagram(b);
      if (!d) continue;
      if (const auto* o = std::get_if<quic::FlowOpen>(&d->message); o && o->flow_id == flow_id)
        out.push_back(load_be32(o->payload.data()));
      if (const auto* x = std::get_if<quic::FlowData>(&d->message); x && x->flow_id == flow_id)
        out.push_back(load_be32(x->payload.data()));
    }
    return out;
  }

  PausableClock clock;
  TestCa ca;
  FakeQuicClientKit kit{ca};
  KitRelayEntrySource source{kit};
  std::vector<std::unique_ptr<FakeQuicRelay>> relays;
  std::vector<LinkPtr> links;
  std::shared_ptr<SessionRouter> router;
  std::shared_ptr<TaskGuard> pacing;
  std::vector<std::unique_ptr<GameFlow>> flows;
  asio::io_context own_io;  // last, so its leftover tasks go before what they use
};

TEST_F(RouterEndToEnd, HeldDatagramsAreFlushedInOrderWhenThePrimaryArrives) {
  auto& relay = add_relay();
  auto link = admit(relay, 1, kRolePrimary);
  ASSERT_TRUE(link);
  // The hold budget does not run out while the test thread is slow.
  clock.pause();
  auto& game = flow(9);
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(game.sink->route_flow_packet(numbered(n)));
  EXPECT_EQ(router->snapshot_router_counters().held_datagrams, 3u);
  router->install_primary_slot(1, 1, {}, link);
  clock.resume();
  ASSERT_TRUE(wait_until([&] { return game.has_reply(1) && game.has_reply(2) && game.has_reply(3); }));
  EXPECT_EQ(flow_ids_seen(relay, game.sink->flow_id()), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(router->snapshot_router_counters().flushed_datagrams, 3u);
  ASSERT_TRUE(game.sink->route_flow_packet(numbered(4)));
  EXPECT_TRUE(wait_until([&] { return game.has_reply(4); }));
  EXPECT_TRUE(game.direct.empty());
}

TEST_F(RouterEndToEnd, WithoutAPathTheFirstDatagramGoesDirectAtItsDeadline) {
  auto& game = flow(9);
  ASSERT_TRUE(game.sink->route_flow_packet(numbered(1)));
  ASSERT_TRUE(eventually([&] { return game.sink->flow_is_direct(); })) << "released by the pacing task alone";
  game.drain();
  EXPECT_EQ(game.direct, std::vector<std::uint32_t>{1});
  EXPECT_EQ(router->snapshot_router_counters().failsafe_budget, 1u);
  EXPECT_FALSE(game.sink->route_flow_packet(numbered(2)));
}

TEST_F(RouterEndToEnd, PacingTaskSleepsBetweenTicks) {
  move_router_to_own_executor();
  auto& relay = add_relay();
  auto link = admit(relay, 1, kRolePrimary);
  ASSERT_TRUE(link);
  router->install_primary_slot(1, 100, {}, link);
  auto& game = flow(9);
  ASSERT_TRUE(game.sink->route_flow_packet(numbered(1)));
  auto& held = flow(10);
  router->close_router_state();
  ASSERT_TRUE(held.sink->route_flow_packet(numbered(2)));
  // The pacing task releases the hold at its deadline: run the router's handlers as they become ready.
  const auto guard = std::chrono::steady_clock::now() + 10s;  // only against a hang
  while (!held.sink->flow_is_direct() && std::chrono::steady_clock::now() < guard) own_io.run_one_for(1s);
  ASSERT_TRUE(held.sink->flow_is_direct());
  // Each pass then arms a deadline ahead of now. A loop that re-armed a passed deadline or woke itself always has
  // a handler ready, so running every ready handler would never end; the clock stands still meanwhile, so no
  // deadline of the router's own comes due either.
  clock.pause();
  const std::uint64_t before = router->pacing_passes_for_test();
  const std::size_t ran = testing::run_until_idle(own_io);
  EXPECT_LT(ran, 10'000u) << "the pacing task never sleeps: " << router->pacing_passes_for_test() - before
                          << " passes";
  clock.resume();
}

TEST_F(RouterEndToEnd, DarkPrimaryIsDuplicatedThenReplacedWithoutLosingReplies) {
  auto& a = add_relay();
  auto& b = add_relay();
  auto la = admit(a, 1, kRolePrimary);
  auto lb = admit(b, 2, kRoleSecondary);
  ASSERT_TRUE(la && lb);
  router->install_primary_slot(1, 100, {}, la);
  router->install_secondary_slot(2, 100, {}, lb);
  auto& game = flow(9);
  std::uint32_t n = 0;
  auto send = [&] {
    ++n;
    (void)game.sink->route_flow_packet(numbered(n));
    std::this_thread::sleep_for(5ms);  // a game's send pacing
  };
  for (int i = 0; i < 20; ++i) send();
  ASSERT_TRUE(eventually([&] { return game.has_reply(n); }));

  a.set_blackhole(true);
  const auto promoted = [&] {
    const auto ids = router->slot_ids(SlotIndex::Primary);
    return ids && ids->first == 2;
  };
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!promoted() && std::chrono::steady_clock::now() < end) send();
  ASSERT_TRUE(promoted());
  EXPECT_TRUE(closed_with(la, "liveness_timeout"));
  auto c = router->snapshot_router_counters();
  EXPECT_GT(c.duplicated_datagrams, 0u) << "the suspect primary was duplicated onto the secondary";
  EXPECT_GT(c.suspect_duplications, 0u);
  EXPECT_EQ(c.liveness_failures, 1u);
  EXPECT_EQ(c.ingress_failovers, 1u);
  EXPECT_EQ(router->inspect_flow(game.sink->flow_id(), [](const FlowEntry* e) { return e->bound_egress; }),
            std::optional<std::uint32_t>(100))
      << "the flow kept its binding";

  const std::uint32_t first_after = n + 1;
  for (int i = 0; i < 40; ++i) send();
  ASSERT_TRUE(eventually([&] {
    for (std::uint32_t k = first_after; k <= n; ++k)
      if (!game.has_reply(k)) return false;
    return true;
  })) << "every datagram after the promotion got its reply";
}

TEST_F(RouterEndToEnd, DrainingPrimaryHandsItsFlowsToTheSecondary) {
  auto& a = add_relay();
  auto& b = add_relay();
  auto la = admit(a, 1, kRolePrimary);
  auto lb = admit(b, 2, kRoleSecondary);
  ASSERT_TRUE(la && lb);
  router->install_primary_slot(1, 100, {}, la);
  router->install_secondary_slot(2, 100, {}, lb);
  auto& game = flow(9);
  ASSERT_TRUE(game.sink->route_flow_packet(numbered(1)));
  ASSERT_TRUE(eventually([&] { return game.has_reply(1); }));
  a.send_notice(0, 0x02);
  ASSERT_TRUE(eventually([&] {
    const auto ids = router->slot_ids(SlotIndex::Primary);
    return ids && ids->first == 2;
  }));
  const auto c = router->snapshot_router_counters();
  EXPECT_EQ(c.drain_notices, 1u);
  EXPECT_EQ(c.drain_migrations, 1u);
  ASSERT_TRUE(eventually([&] { return closed_with(la, "peer_draining"); })) << "closed after its grace delay";
  ASSERT_TRUE(game.sink->route_flow_packet(numbered(2)));
  EXPECT_TRUE(eventually([&] { return game.has_reply(2); }));
}

TEST_F(RouterEndToEnd, RejectedFlowGoesDirectWithItsRetainedCopies) {
  FakeQuicRelayOptions o;
  o.reject_flows = 1;
  auto& relay = add_relay(o);
  auto link = admit(relay, 1, kRolePrimary);
  ASSERT_TRUE(link);
  router->install_primary_slot(1, 100, {}, link);
  auto& game = flow(9);
  ASSERT_TRUE(game.sink->route_flow_packet(numbered(1)));
  ASSERT_TRUE(eventually([&] { return game.sink->flow_is_direct(); }));
  game.drain();
  EXPECT_EQ(game.direct, std::vector<std::uint32_t>{1});
  const auto c = router->snapshot_router_counters();
  EXPECT_EQ(c.failsafe_rejected, 1u);
  EXPECT_GE(c.rejects, 1u);
}

TEST_F(RouterEndToEnd, RelayBudgetEvictsTheOlderFlow) {
  FakeQuicRelayOptions o;
  o.flow_budget = 1;
  auto& relay = add_relay(o);
  auto link = admit(relay, 1, kRolePrimary);
  ASSERT_TRUE(link);
  router->install_primary_slot(1, 100, {}, link);
  auto& first = flow(9);
  for (std::uint32_t k = 1; k <= 3; ++k) ASSERT_TRUE(first.sink->route_flow_packet(numbered(k)));
  auto& second = flow(10);
  ASSERT_TRUE(second.sink->route_flow_packet(numbered(100)));
  EXPECT_EQ(router->flow_state(first.sink->flow_id()), FlowRouteState::Unbound);
  const std::uint32_t evicted = first.sink->flow_id();
  ASSERT_TRUE(eventually([&] {
    for (const Bytes& b : relay.datagrams())
      if (auto d = quic::decode_session_datagram(b))
        if (const auto* x = std::get_if<quic::FlowClose>(&d->message); x && x->flow_id == evicted && x->code == 0)
          return true;
    return false;
  })) << "the relay was told of the eviction";
  EXPECT_EQ(router->snapshot_router_counters().evictions, 1u);
}

}  // namespace
}  // namespace tervik::supervision
