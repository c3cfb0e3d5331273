#include "supervision/first_leg_prewarm.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "intercept/capture_supervision_test_support.hpp"
#include "supervision/session_close.hpp"

namespace tervik::supervision {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// The control plane as a script: one plan (or error) for every request, every close recorded.
class ScriptedApi final : public RoutePolicyApi {
 public:
  asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3 request) override {
    requests.push_back(request);
    if (!plan) co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "refused"));
    co_return *plan;
  }
  asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3) override {
    co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "unused"));
  }
  asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string session_id) override {
    closes.push_back(session_id);
    if (fail_close) co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "down"));
    co_return std::expected<void, control::ControlError>{};
  }
  asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3) override {
    co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "unused"));
  }

  std::optional<control::SessionPlan> plan;
  bool fail_close = false;
  std::vector<routing::SessionRequestV3> requests;
  std::vector<std::string> closes;
};

/// A relay's script: the round trip of each answered probe in order (none: silent), and the status byte.
struct RelayScript {
  std::deque<std::optional<std::uint32_t>> replies_us;
  bool answers_all_with = false;
  std::uint32_t all_us = 0;
  std::uint8_t status = 0;
  bool admit = true;
};

struct RelayLog {
  std::vector<std::uint32_t> admitted;  // relay ids, in admission order
  std::map<std::uint32_t, std::vector<std::uint32_t>> sequences;
  std::map<std::uint32_t, std::set<std::uint32_t>> nonces;
  std::map<std::uint32_t, int> closes;
};

class ScriptedLink final : public PrewarmLink {
 public:
  ScriptedLink(std::uint32_t relay, RelayScript& script, RelayLog& log) : relay_(relay), script_(script), log_(log) {}
  std::expected<bool, std::string> send_probe(std::uint32_t nonce, std::uint32_t sequence) override {
    log_.sequences[relay_].push_back(sequence);
    log_.nonces[relay_].insert(nonce);
    return true;
  }
  asio::awaitable<std::optional<PrewarmReply>> next_reply(std::chrono::milliseconds within) override {
    EXPECT_EQ(within, 1500ms);
    if (script_.answers_all_with) co_return PrewarmReply{std::chrono::microseconds(script_.all_us), script_.status};
    if (script_.replies_us.empty()) co_return std::nullopt;
    const auto r = script_.replies_us.front();
    script_.replies_us.pop_front();
    if (!r) co_return std::nullopt;
    co_return PrewarmReply{std::chrono::microseconds(*r), script_.status};
  }
  void close() override { ++log_.closes[relay_]; }

 private:
  std::uint32_t relay_;
  RelayScript& script_;
  RelayLog& log_;
};

class ScriptedRelays final : public PrewarmRelays {
 public:
  asio::awaitable<std::expected<std::unique_ptr<PrewarmLink>, std::string>> admit(
      const PathInterface& interface, const control::PathPlan& path) override {
    interfaces.push_back(interface);
    const auto id = path.ingress.relay_id;
    auto& script = scripts[id];
    if (!script.admit) co_return std::unexpected(std::string("connect relay: refused"));
    log.admitted.push_back(id);
    co_return std::make_unique<ScriptedLink>(id, script, log);
  }
  std::map<std::uint32_t, RelayScript> scripts;
  RelayLog log;
  std::vector<PathInterface> interfaces;
};

/// Ticks at once and counts.
class CountingTicker final : public PrewarmTicker {
 public:
  explicit CountingTicker(std::shared_ptr<int> ticks) : ticks_(std::move(ticks)) {}
  asio::awaitable<void> tick() override {
    ++*ticks_;
    co_return;
  }

 private:
  std::shared_ptr<int> ticks_;
};

class ScriptedGate final : public intercept::ProbeGate {
 public:
  bool allow_probe() override {
    ++asked;
    if (answers.empty()) return otherwise;
    const bool a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<bool> answers;
  bool otherwise = true;
  int asked = 0;
};

control::PathPlan path_to(std::uint32_t relay, control::PathRole role = control::PathRole::primary) {
  control::PathPlan p;
  p.role = role;
  p.ingress.relay_id = relay;
  return p;
}

struct PrewarmFixture {
  asio::io_context io;
  tervik::testing::HandClock clock{std::chrono::hours(1), 1'700'000'000'123};
  std::shared_ptr<ScriptedApi> api = std::make_shared<ScriptedApi>();
  std::shared_ptr<ScriptedRelays> relays = std::make_shared<ScriptedRelays>();
  std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>();
  std::shared_ptr<int> ticks = std::make_shared<int>(0);
  std::shared_ptr<intercept::CaptureRegistry> registry =
      std::make_shared<intercept::CaptureRegistry>(io.get_executor(), nullptr, intercept::CaptureConfig{});
  const intercept::RouteInterface key{0x0a000002, 3};

  PrewarmFixture() {
    api->plan.emplace();
    api->plan->session_id = "plan-1";
  }
  PrewarmContext context() {
    return PrewarmContext{"cs2", "prewarm-id", std::string("eu"),
                          9,     key,          api,
                          gate,  relays,       [t = ticks] { return std::make_unique<CountingTicker>(t); },
                          &clock};
  }
  void run() {
    {
      auto lock = registry->lock();
      registry->state_locked().prewarm_in_flight.insert(key);
    }
    asio::co_spawn(io, first_leg_prewarm_task(context(), intercept::PrewarmLease(registry, key, &clock)),
                   asio::detached);
    io.run();
  }
  std::vector<routing::FirstLegSample> cached() {
    auto lock = registry->lock();
    auto& state = registry->state_locked();
    EXPECT_FALSE(state.prewarm_in_flight.contains(key)) << "the interface is released at the end";
    const auto it = state.first_leg_cache.find(key);
    return it == state.first_leg_cache.end() ? std::vector<routing::FirstLegSample>{} : it->second.first_legs;
  }
};

TEST(FirstLegPrewarm, MedianIsTheLowerMiddleInWholeMicroseconds) {
  struct Case {
    std::vector<std::uint32_t> rtts;
    std::optional<std::uint32_t> median;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{900, 1100, 1000, 5000}, 1000},  // the second smallest of four
      {{1001}, 1001},                   // not rounded through milliseconds
      {{1999, 1001, 4000}, 1999},
      {{4294967295u, 4294967295u}, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(median_rtt_us(c.rtts), c.median);
}

TEST(FirstLegPrewarm, RelayAnsweringEveryProbeGivesFourSamples) {
  PrewarmFixture f;
  f.api->plan->primary = path_to(11);
  f.relays->scripts[11].replies_us = {900, 1100, 1000, 5000};
  f.run();

  ASSERT_EQ(f.api->requests.size(), 1u);
  const auto& r = f.api->requests[0];
  EXPECT_EQ(r.profile_id, "cs2");
  EXPECT_EQ(r.profile_version, 9u);
  EXPECT_EQ(r.region, "eu");
  EXPECT_EQ(r.network_context, "prewarm-id");
  EXPECT_EQ(r.interface_id, "3");
  EXPECT_TRUE(r.first_legs.empty());
  EXPECT_TRUE(r.destinations.empty());
  EXPECT_EQ(r.previous_session_id, std::nullopt);
  EXPECT_EQ(r.capabilities, std::vector<std::string>{"route-policy-v3"});

  EXPECT_EQ(f.relays->log.sequences[11], (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(f.relays->log.nonces[11].size(), 1u) << "one nonce per relay";
  EXPECT_EQ(f.relays->log.closes[11], 1);
  EXPECT_EQ(f.relays->interfaces[0].if_index, 3u);
  EXPECT_EQ(f.relays->interfaces[0].local_addr, 0x0a000002u);
  EXPECT_EQ(f.cached(), (std::vector<routing::FirstLegSample>{{1'700'000'000'123, 11, 1000, 4}}));
  EXPECT_EQ(f.api->closes, std::vector<std::string>{"plan-1"});
}

TEST(FirstLegPrewarm, PathsInPlanOrderAndFailuresSkipped) {
  PrewarmFixture f;
  f.api->plan->primary = path_to(1);
  f.api->plan->standby = path_to(3, control::PathRole::standby);
  f.api->plan->secondary = path_to(2, control::PathRole::secondary);
  f.api->plan->explore = {path_to(1, control::PathRole::explore), path_to(4, control::PathRole::explore),
                          path_to(5, control::PathRole::explore)};
  f.relays->scripts[1].answers_all_with = true;
  f.relays->scripts[1].all_us = 2000;
  f.relays->scripts[2].admit = false;  // admission fails: skipped
  f.relays->scripts[3].answers_all_with = true;
  f.relays->scripts[3].status = 1;                                             // answers with a bad status: no sample
  f.relays->scripts[4].replies_us = {std::nullopt, 1001, std::nullopt, 3000};  // silent ones cost attempts
  // relay 5 never answers
  f.run();

  EXPECT_EQ(f.relays->log.admitted, (std::vector<std::uint32_t>{1, 3, 1, 4, 5}))
      << "primary, secondary, standby, then explore; a shared relay is probed once per path";
  EXPECT_EQ(f.relays->log.sequences[3].size(), 64u);
  EXPECT_EQ(f.relays->log.sequences[5].size(), 64u) << "a silent relay uses all 64 attempts";
  EXPECT_EQ(f.cached(),
            (std::vector<routing::FirstLegSample>{
                {1'700'000'000'123, 1, 2000, 4}, {1'700'000'000'123, 1, 2000, 4}, {1'700'000'000'123, 4, 1001, 2}}));
  EXPECT_EQ(f.api->closes, std::vector<std::string>{"plan-1"});
}

TEST(FirstLegPrewarm, GateDecidesEveryTickAndAClosedGateStillEnds) {
  {
    PrewarmFixture f;
    f.api->plan->primary = path_to(7);
    f.relays->scripts[7].answers_all_with = true;
    f.relays->scripts[7].all_us = 500;
    f.gate->answers = {false, true, false, false, true};
    f.run();
    EXPECT_EQ(f.relays->log.sequences[7], (std::vector<std::uint32_t>{1, 2, 3, 4}))
        << "a refused tick spends no attempt";
    EXPECT_EQ(*f.ticks, 7);
  }
  {
    PrewarmFixture f;
    f.api->plan->primary = path_to(7);
    f.gate->otherwise = false;  // never opens
    f.run();
    EXPECT_TRUE(f.relays->log.sequences[7].empty());
    EXPECT_EQ(*f.ticks, static_cast<int>(kPrewarmMaxTicks)) << "bounded by ticks, not by attempts";
    EXPECT_TRUE(f.cached().empty());
    EXPECT_EQ(f.relays->log.closes[7], 1);
  }
}

TEST(FirstLegPrewarm, FailedOrEmptyPlanStoresNothing) {
  {
    PrewarmFixture f;
    f.api->plan.reset();
    f.run();
    EXPECT_TRUE(f.relays->log.admitted.empty());
    EXPECT_TRUE(f.api->closes.empty()) << "no plan, nothing to close";
    EXPECT_TRUE(f.cached().empty());
  }
  {
    PrewarmFixture f;  // a plan without paths
    f.run();
    EXPECT_EQ(*f.ticks, 0);
    EXPECT_EQ(f.api->closes, std::vector<std::string>{"plan-1"});
    EXPECT_TRUE(f.cached().empty());
  }
}

TEST(FirstLegPrewarm, CaptureSupervisionPrewarmFeedsTheNextPlanRequest) {
  asio::io_context prewarm_io;
  auto api = std::make_shared<ScriptedApi>();
  api->plan.emplace();
  api->plan->session_id = "plan-9";
  api->plan->primary = path_to(21);
  auto relays = std::make_shared<ScriptedRelays>();
  relays->scripts[21].replies_us = {1200, 1300, 1250, 1100};
  auto ticks = std::make_shared<int>(0);
  tervik::testing::HandClock prewarm_clock;
  auto tasks = std::make_shared<TaskGroup>();
  auto runner = std::make_shared<PrewarmRunner>(
      prewarm_io.get_executor(),
      [api, relays] {
        return std::optional<PrewarmLinks>(PrewarmLinks{api, relays});
      },
      tasks, [ticks] { return std::make_unique<CountingTicker>(ticks); }, &prewarm_clock);
  intercept::testing::CaptureFixture f(runner);

  f.add_game("cs2");  // arms and starts the prewarm
  EXPECT_EQ(tasks->size(), 1u) << "the prewarm is a member of the owner's group";
  prewarm_io.run();
  EXPECT_EQ(tasks->size(), 0u);
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_EQ(api->requests[0].network_context,
            intercept::prewarm_session_id(f.supervisor->registry()->id_keys(), f.routes->route));

  f.route(501, "cs2");  // adopts the armed session
  f.route(502, "cs2");  // starts its own, carrying the measured first legs
  const auto& started = f.factories["cs2"]->started;
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]->params.first_legs,
            (std::vector<routing::FirstLegSample>{{prewarm_clock.unix_ms(), 21, 1200, 4}}));

  f.clock.advance(31s);
  f.add_game("dota2");  // idle, armed with the cached legs, and no second prewarm while they are cached
  prewarm_io.restart();
  prewarm_io.run();
  EXPECT_EQ(api->requests.size(), 1u);
  ASSERT_NE(f.armed("dota2"), nullptr);
  EXPECT_EQ(f.armed("dota2")->params.first_legs, started[1]->params.first_legs);
}

TEST(FirstLegPrewarm, StartWithoutLinksOrAfterTheGroupStoppedReleasesTheInterface) {
  asio::io_context prewarm_io;
  auto api = std::make_shared<ScriptedApi>();
  api->plan.emplace();
  auto relays = std::make_shared<ScriptedRelays>();
  auto tasks = std::make_shared<TaskGroup>();
  bool linked = false;
  int asked = 0;
  auto runner = std::make_shared<PrewarmRunner>(
      prewarm_io.get_executor(),
      [&]() -> std::optional<PrewarmLinks> {
        ++asked;
        if (!linked) return std::nullopt;
        return PrewarmLinks{api, relays};
      },
      tasks, [] { return std::make_unique<CountingTicker>(std::make_shared<int>(0)); });
  intercept::testing::CaptureFixture f(runner);
  const auto in_flight = [&] {
    auto lock = f.supervisor->registry()->lock();
    return f.supervisor->registry()->state_locked().prewarm_in_flight.size();
  };

  f.add_game("cs2");  // no control-plane client yet
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(in_flight(), 0u) << "a dropped start releases its interface at once";
  EXPECT_EQ(tasks->size(), 0u);

  asio::co_spawn(prewarm_io, tasks->stop(), asio::detached);
  prewarm_io.run();
  linked = true;
  f.clock.advance(intercept::kPrewarmInterval + 1s);
  f.pass();  // due again, but the owner has stopped
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(in_flight(), 0u);
  prewarm_io.restart();
  prewarm_io.run();
  EXPECT_TRUE(api->requests.empty()) << "no prewarm ran";
}

TEST(SessionClose, OneClosePostedHoweverManyClosersRun) {
  asio::io_context io;
  auto api = std::make_shared<ScriptedApi>();
  auto slot = std::make_shared<SessionIdSlot>();
  slot->set("sess-1");
  int router_closes = 0;
  bool task_ended = false;
  const TaskHandle task = TaskHandle::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    task_ended = true;
    (void)ec;
  });
  io.poll();
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, session_close_task(SessionCloseContext{task, [&] { ++router_closes; }, slot, api}),
                   asio::detached);
  io.run();
  EXPECT_TRUE(task_ended) << "the session's task was aborted";
  EXPECT_EQ(router_closes, 2);
  EXPECT_EQ(api->closes, std::vector<std::string>{"sess-1"});

  // A failed close is dropped.
  api->fail_close = true;
  slot->set("sess-2");
  io.restart();
  asio::co_spawn(io, session_close_task(SessionCloseContext{TaskHandle{}, nullptr, slot, api}), asio::detached);
  io.run();
  EXPECT_EQ(api->closes, (std::vector<std::string>{"sess-1", "sess-2"}));
  EXPECT_EQ(slot->take(), std::nullopt);
}

}  // namespace
}  // namespace tervik::supervision
