// Session status records.
#include "engine/session_snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tervik::engine {
namespace {

using namespace std::chrono_literals;

TEST(SessionSnapshot, StateByteUptimeAndTransport) {
  SessionBlock b(std::nullopt);
  b.connection_id = 0x1f;
  b.pid = 42;
  b.game_name = "cs2";
  b.backend_name = "windivert_flow_correlator";
  b.relay_addr = SocketAddress::v4({127, 0, 0, 1}, 41100);
  const MonoTime start = MonoTime{} + 100s;
  b.started_at = start;
  b.stats.set_transport_label("masque_h3");
  struct Case {
    std::uint8_t byte;
    ipc::SessionState state;
  };
  for (const auto c : {Case{0, ipc::SessionState::Active}, Case{1, ipc::SessionState::Draining},
                       Case{2, ipc::SessionState::Closed}, Case{7, ipc::SessionState::Closed}}) {
    SCOPED_TRACE(c.byte);
    b.set_state(c.byte);
    EXPECT_EQ(snapshot_engine_session(b, start + 1500ms).state, c.state);
  }
  const auto s = snapshot_engine_session(b, start + 1999999us);
  EXPECT_EQ(s.uptime_ms, 1999u);
  EXPECT_EQ(s.transport, "masque_h3");
  EXPECT_EQ(s.pid, 42u);
  EXPECT_EQ(s.game_name, "cs2");
  EXPECT_EQ(s.interception_backend, "windivert_flow_correlator");
  EXPECT_EQ(snapshot_engine_session(b, start - 1s).uptime_ms, 0u);
}

}  // namespace
}  // namespace tervik::engine
