// Capture supervision over the simulated WinDivert datapath: a game process's first packets reach the session that
// supervision armed for its game, and its exit is noticed by the next pass.
#include <gtest/gtest.h>

#include <cstring>

#include "intercept/capture_supervision_test_support.hpp"
#include "intercept/windivert/windivert_datapath.hpp"
#include "intercept/windivert/windivert_test_support.hpp"
#include "platform/sim_divert.hpp"
#include "testing/wait.hpp"

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;
using tervik::testing::eventually;

constexpr std::uint32_t kServer = 0x5DB8D822;

ByteSpan text(const char* s) {
  return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)};
}

struct SimulatedCapture {
  SimulatedCapture() {
    platform::SimDivertEngine::install(engine);
    WindivertDatapathOptions o;
    o.owner_table = [e = engine](std::uint8_t* b, std::uint32_t* size) { return e->udp_table(b, size); };
    o.owner_interval = 50ms;
    DatapathBackends backends;
    backends.add(windivert_datapath_backend(o));
    fixture = std::make_unique<testing::CaptureFixture>(nullptr, std::move(backends));
  }
  /// Sends one datagram of `pid` per try, running the runtime in between, until the sinks took `count`.
  bool game_packets_reach_sinks(std::uint32_t pid, std::size_t count) {
    return eventually([&] {
      fixture->drain();
      if (sinks->routed_count.load() >= count) return true;
      engine->send(pid, 27015, kServer, 27016, text("hello"));
      return false;
    });
  }
  std::shared_ptr<platform::SimDivertEngine> engine = std::make_shared<platform::SimDivertEngine>();
  std::shared_ptr<testing::SinkLog> sinks = std::make_shared<testing::SinkLog>();
  std::unique_ptr<testing::CaptureFixture> fixture;
};

TEST(CaptureEndToEnd, FirstSocketAdoptsTheArmedSessionAndExitForgetsThePid) {
  SimulatedCapture c;
  auto& f = *c.fixture;
  f.factory_of("cs2")->sinks = [log = c.sinks] { return std::make_unique<testing::FakeFactory>(log); };
  f.add_game("cs2");
  ASSERT_TRUE(f.supervisor->has_datapath());
  // Sockets bound once the capture handle is armed are the game's own: their flows may go to sessions.
  ASSERT_TRUE(eventually([&] { return f.supervisor->datapath_stats()->counters.network_handles.load() >= 1; }));
  const auto armed = f.armed("cs2");
  ASSERT_NE(armed, nullptr);

  constexpr std::uint32_t kGamePid = 700;
  f.processes->add(kGamePid, "/games/cs2/cs2.exe");
  ASSERT_TRUE(c.engine->bind(kGamePid, 27015));
  ASSERT_TRUE(c.game_packets_reach_sinks(kGamePid, 1));
  EXPECT_EQ(f.factories["cs2"]->started.size(), 1u) << "the armed session was adopted, no second one started";
  EXPECT_TRUE(armed->taken_over);
  EXPECT_EQ(f.supervisor->game_capture_status("cs2").routed->pid, kGamePid);
  const auto stats = f.supervisor->datapath_stats();
  ASSERT_NE(stats, nullptr);
  const auto attached = [&] {
    std::lock_guard lock(stats->stats_mutex);
    return stats->stats.contains(kGamePid);
  };
  EXPECT_TRUE(attached());

  f.processes->remove(kGamePid);
  f.pass();
  EXPECT_EQ(armed->closes, 1);
  EXPECT_EQ(f.routed_count(), 0u);
  EXPECT_TRUE(eventually([&] { return !attached(); })) << "the datapath forgot the pid";
  EXPECT_NE(f.armed("cs2"), nullptr) << "the idle game is armed again";
}

}  // namespace
}  // namespace tervik::intercept
