#include "safety/kill_switch_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <mutex>

#include "common/log.hpp"

namespace tervik::safety {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Result = std::expected<SafetyStatusResponse, ipc::ServiceError>;

struct ScriptedSource final : SafetyStatusSource {
  asio::awaitable<Result> fetch_status() override {
    std::lock_guard lock(mu);
    ++calls;
    if (replies.empty()) co_return std::unexpected(ipc::ServiceError::invalid_request("no reply scripted"));
    Result r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  }
  void push(std::vector<KillSwitchEntry> entries) {
    std::lock_guard lock(mu);
    replies.push_back(SafetyStatusResponse{"ok", 1, entries.size(), std::move(entries), 1});
  }
  std::mutex mu;
  std::deque<Result> replies;
  int calls = 0;
};

struct FakeEngine final : engine::ManualSessionEngine {
  asio::awaitable<std::expected<void, engine::EngineError>> start_session(engine::SessionParams,
                                                                          std::optional<SocketAddress>,
                                                                          std::optional<std::uint16_t>) override {
    co_return std::expected<void, engine::EngineError>{};
  }
  asio::awaitable<std::expected<ipc::StatsSnapshot, engine::EngineError>> stop_session(std::uint64_t id) override {
    stopped.push_back(id);
    const auto it = std::ranges::find(sessions, id, &ipc::SessionStatus::connection_id);
    if (it == sessions.end() || id == vanishing) co_return std::unexpected(engine::EngineError::session_not_found(id));
    sessions.erase(it);
    co_return ipc::StatsSnapshot{};
  }
  asio::awaitable<std::expected<SocketAddress, engine::EngineError>> migrate_session(
      std::uint64_t id, std::uint16_t, std::optional<SocketAddress>) override {
    co_return std::unexpected(engine::EngineError::session_not_found(id));
  }
  std::vector<ipc::SessionStatus> snapshot_sessions() override { return sessions; }
  std::vector<ipc::PhysicalInterfaceStatus> list_interface_status() override { return {}; }
  asio::awaitable<std::size_t> stop_all_sessions() override { co_return 0; }

  void add(std::uint64_t id, std::uint32_t pid, std::string game) {
    ipc::SessionStatus s;
    s.connection_id = id;
    s.pid = pid;
    s.game_name = std::move(game);
    sessions.push_back(std::move(s));
  }
  std::vector<ipc::SessionStatus> sessions;
  std::vector<std::uint64_t> stopped;
  std::uint64_t vanishing = 0;  // listed, but ended before its stop
};

struct FixedClock final : Clock {
  MonoTime mono_now() const override { return MonoTime{}; }
  std::uint64_t unix_ms() const override { return 1'700'000'123'456; }
};

struct KillSwitchFixture : ::testing::Test {
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    io.restart();
    io.run();
    return std::move(*out);
  }
  std::vector<ipc::SafetyEvent> round_ok() {
    auto r = run(service->sync_kill_switches());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<ipc::SafetyEvent>{};
  }

  asio::io_context io;
  FixedClock clock;
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<KillSwitchService> service = std::make_shared<KillSwitchService>(
      source, engine, clock, [](const engine::EngineError& e) { return "not found: " + std::to_string(e.number()); });
};

TEST_F(KillSwitchFixture, NothingIsSwitchedOffBeforeTheFirstPoll) {
  EXPECT_FALSE(service->active_kill_switch("cs2"));
  EXPECT_TRUE(service->kill_switch_snapshot().empty());
  EXPECT_TRUE(service->list_security_events().empty());
}

TEST_F(KillSwitchFixture, SwitchStopsTheSessionsOfItsGame) {
  log::CaptureSink logs;
  engine->add(0x1f, 100, "Counter-Strike 2");
  engine->add(0x20, 200, "Other Game");
  engine->add(0x21, 300, "cs2");
  auto sub = service->security_event_channel()->subscribe();
  source->push({{"CS2.EXE", true, "maintenance", 5}});

  const auto events = round_ok();
  const ipc::SafetyEvent first{1'700'000'123'456,           "killswitch_bypass", "CS2.EXE", "Counter-Strike 2", 100,
                               "reverted_to_native_bypass", "maintenance"};
  ipc::SafetyEvent second = first;
  second.game_name = "cs2";
  second.pid = 300;
  EXPECT_EQ(events, (std::vector<ipc::SafetyEvent>{first, second}));
  EXPECT_EQ(engine->stopped, (std::vector<std::uint64_t>{0x1f, 0x21}));
  EXPECT_EQ(engine->sessions.size(), 1u);
  EXPECT_EQ(service->list_security_events(), events);
  std::uint64_t lost = 0;
  EXPECT_EQ(sub.try_next(lost), first);
  EXPECT_EQ(sub.try_next(lost), second);
  EXPECT_EQ(lost, 0u);

  const auto warn = logs.find("Remote kill-switch active: aborting acceleration and reverting to native OS bypass");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, log::Level::warn);
  EXPECT_EQ(warn->fields,
            (std::vector<log::Field>{
                {"cid", "000000000000001f"}, {"pid", "100"}, {"game", "Counter-Strike 2"}, {"reason", "maintenance"}}));
  const auto ks = service->active_kill_switch(" counter-strike 2 ");
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->game_id, "CS2.EXE");
  EXPECT_EQ(ks->reason, "maintenance");
  EXPECT_EQ(service->active_kill_switch_ids(), std::vector<std::string>{"CS2.EXE"});
}

TEST_F(KillSwitchFixture, TableRebuiltFromEachReply) {
  struct Step {
    std::vector<KillSwitchEntry> reply;
    std::vector<std::string> ids;  // the snapshot's game ids
    const char* why;
  } steps[] = {
      {{{"cs2", true, "A", 1}, {"CS2", true, "B", 2}}, {"CS2"}, "same key: the later entry wins"},
      {{{"cs2", false, "off", 1}}, {}, "a disabled entry is dropped"},
      {{{"b", true, "", 1}, {"a", true, "", 1}, {"C", true, "", 1}}, {"C", "a", "b"}, "byte order"},
      {{}, {}, "an empty list lifts every switch"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    source->push(s.reply);
    (void)round_ok();
    std::vector<std::string> ids;
    for (const auto& e : service->kill_switch_snapshot()) ids.push_back(e.game_id);
    EXPECT_EQ(ids, s.ids);
  }
  source->push({{"cs2", true, "A", 1}, {"CS2", true, "B", 2}});
  (void)round_ok();
  EXPECT_EQ(service->active_entry("cs2.exe"), (KillSwitchEntry{"CS2", true, "B", 2}));
}

TEST_F(KillSwitchFixture, FailedPollKeepsTheTableAndLiftingStopsNothing) {
  engine->add(1, 10, "cs2");
  source->push({{"cs2", true, "r", 1}});
  ASSERT_EQ(round_ok().size(), 1u);
  const auto failed = run(service->sync_kill_switches());  // nothing scripted: the source fails
  ASSERT_FALSE(failed);
  EXPECT_TRUE(service->active_kill_switch("cs2"));

  engine->add(2, 20, "cs2");
  source->push({});
  EXPECT_TRUE(round_ok().empty());
  EXPECT_FALSE(service->active_kill_switch("cs2"));
  EXPECT_EQ(engine->sessions.size(), 1u);  // the new session runs on
  EXPECT_EQ(service->list_security_events().size(), 1u);
}

TEST_F(KillSwitchFixture, StopFailureStillRecordsTheEvent) {
  log::CaptureSink logs;
  engine->add(7, 70, "cs2");
  engine->vanishing = 7;
  source->push({{"cs2", true, "r", 1}});
  EXPECT_EQ(round_ok().size(), 1u);
  const auto warn = logs.find("session stop during kill-switch bypass reported error");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->fields, (std::vector<log::Field>{{"cid", "0000000000000007"}, {"error", "not found: 7"}}));
}

TEST_F(KillSwitchFixture, NetworkTextsAreCapped) {
  // A reason of 600 bytes whose 512th byte is inside a two-byte character, a game id of 200 bytes.
  std::string reason(511, 'r');
  reason += "\xC3\xA9";
  reason += std::string(87, 'x');
  const std::string long_id(200, 'g');
  std::vector<KillSwitchEntry> reply{{long_id, true, reason, 1}};
  for (int i = 0; i < 300; ++i) reply.push_back({"game" + std::to_string(i), true, "", 1});
  reply.push_back({"cs2", true, "late", 1});  // over the limit: ignored
  engine->add(1, 10, long_id);
  source->push(reply);
  const auto events = round_ok();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, std::string(511, 'r'));
  EXPECT_EQ(events[0].game_id, std::string(128, 'g'));
  EXPECT_EQ(service->kill_switch_snapshot().size(), kMaxKillSwitches);
  EXPECT_FALSE(service->active_kill_switch("cs2"));

  // Only the newest 128 events are kept.
  for (std::uint32_t i = 0; i < 140; ++i) engine->add(100 + i, 1000 + i, "cs2");
  source->push({{"cs2", true, "r", 1}});
  EXPECT_EQ(round_ok().size(), 140u);
  const auto kept = service->list_security_events();
  ASSERT_EQ(kept.size(), kMaxKeptSecurityEvents);
  EXPECT_EQ(kept.front().pid, 1000u + 140u - 128u);
  EXPECT_EQ(kept.back().pid, 1139u);
}

// The period comes from a setting: up to the largest one the service hands over (2^64-1 ms held in nanoseconds)
// and beyond, the next round lies that far ahead, never in a past that a wrapped sum would give.
TEST_F(KillSwitchFixture, SyncLoopPollsAtOnceAndStopsOnTheSignal) {
  log::CaptureSink logs;
  log::set_filter(log::Filter::parse("debug").value());
  const std::chrono::milliseconds periods[] = {
      1h, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()),
      std::chrono::milliseconds::max()};
  for (const auto period : periods) {
    SCOPED_TRACE(period.count());
    source->calls = 0;
    auto shutdown = std::make_shared<ShutdownSignal>();
    bool ended = false;
    asio::co_spawn(io, service->killswitch_sync_loop(period, shutdown), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = true;
    });
    io.restart();
    while (source->calls == 0) io.run_one();  // the first round runs at once (and fails: nothing scripted)
    shutdown->set(false);
    io.poll();
    EXPECT_FALSE(ended);
    shutdown->set(true);
    while (!ended) io.run_one();
    EXPECT_EQ(source->calls, 1) << "no second round before the period has passed";
  }
  const auto failed = logs.find("kill-switch sync poll check failed (ignoring transient network error)");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->fields, (std::vector<log::Field>{{"error", "invalid IPC request: no reply scripted"}}));
  EXPECT_TRUE(logs.find("kill-switch sync loop stopping"));
  log::set_filter(log::Filter::parse("info").value());
}

TEST(KillSwitchPoll, ZeroMeansTheDefault) {
  log::CaptureSink logs;
  EXPECT_EQ(effective_poll_interval(250ms), 250ms);
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(effective_poll_interval(0ms), 5000ms);
  EXPECT_EQ(logs.events().size(), 1u);
}

}  // namespace
}  // namespace tervik::safety
