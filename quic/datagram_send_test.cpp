#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quic/datagram_send.hpp"
#include "quic/relay_wire.hpp"
#include "testing/fake_quic_relay_connection.hpp"

namespace tervik::quic {
namespace {

using namespace std::chrono_literals;
using testing::FakeQuicRelayConnection;

class DatagramSend : public ::testing::Test {
 protected:
  DatagramSend() {
    conn->max_datagram = 1300;
    session = std::make_shared<RelaySession>(epoch, conn, RelaySessionReply{}, 10'000, 1300, 0);
  }
  std::uint64_t stamp_of(const Bytes& b) const { return load_be64(b.data()); }

  const MonoTime epoch{std::chrono::seconds(50)};
  const MonoTime now = epoch + 2s;  // session clock 12'000
  std::shared_ptr<FakeQuicRelayConnection> conn = std::make_shared<FakeQuicRelayConnection>();
  std::shared_ptr<RelaySession> session;
};

TEST_F(DatagramSend, GameDatagramAgeRule) {
  struct Case {
    std::chrono::microseconds waited;
    SendOutcome outcome;
    std::uint64_t stamp;
  };
  const Case cases[] = {
      {0us, SendOutcome::Sent, 12'000},       {150ms, SendOutcome::Sent, 11'850},
      {150'999us, SendOutcome::Sent, 11'850},                                      // whole milliseconds
      {151ms, SendOutcome::Stale, 0},         {-30ms, SendOutcome::Sent, 12'000},  // captured "after" now: age 0
  };
  const std::uint8_t payload[200] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waited.count());
    conn->sent.clear();
    auto r = send_game_datagram(*session, 7, 9, payload, now - c.waited, now);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.outcome);
    if (c.outcome == SendOutcome::Sent) {
      ASSERT_EQ(conn->sent.size(), 1u);
      EXPECT_EQ(conn->sent[0].size(), wire::kFlowDataHeader + 200);
      EXPECT_EQ(stamp_of(conn->sent[0]), c.stamp);
      auto d = decode_session_datagram(conn->sent[0]);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(std::get<FlowData>(d->message).flow_id, 7u);
      EXPECT_EQ(std::get<FlowData>(d->message).sequence, 9u);
    } else {
      EXPECT_TRUE(conn->sent.empty());
    }
  }
}

TEST_F(DatagramSend, StaleAtTheStartOfTheSessionClock) {
  // Clock 100 and a packet 151 ms old: the stamp saturates at 0 and the packet is only 100 ms behind.
  session->clock_offset_ms = 100;
  const std::uint8_t p[1] = {};
  EXPECT_EQ(send_game_datagram(*session, 1, 1, p, epoch - 151ms, epoch).value(), SendOutcome::Sent);
  EXPECT_EQ(stamp_of(conn->sent.back()), 0u);
}

TEST_F(DatagramSend, SizeRuleAsksTheConnectionOnlyWhenTheCacheIsTooSmall) {
  const Bytes p1283(1283, 1), p1284(1284, 1), p1400(1400, 1), p1401(1401, 1);
  // Cached 1300: usable 1283.
  EXPECT_EQ(send_game_datagram(*session, 1, 1, p1283, now, now).value(), SendOutcome::Sent);
  EXPECT_EQ(conn->max_datagram_queries, 0);
  // Too large for the cache and the connection still reports 1300.
  EXPECT_EQ(send_game_datagram(*session, 1, 2, p1284, now, now).value(), SendOutcome::TooLarge);
  EXPECT_EQ(conn->max_datagram_queries, 1);
  // 1400 on 1300 is too large unless a fresh query reports at least 1417.
  conn->max_datagram = 1416;
  EXPECT_EQ(send_game_datagram(*session, 1, 3, p1400, now, now).value(), SendOutcome::TooLarge);
  conn->max_datagram = 1417;
  EXPECT_EQ(send_game_datagram(*session, 1, 4, p1400, now, now).value(), SendOutcome::Sent);
  EXPECT_EQ(session->max_datagram_size.load(), 1417u);
  // 1400 bytes is the cap whatever the path allows.
  conn->max_datagram = 9000;
  EXPECT_EQ(send_game_datagram(*session, 1, 5, p1401, now, now).value(), SendOutcome::TooLarge);
  // No datagram support reported: the cached size drops to 0.
  conn->max_datagram = std::nullopt;
  EXPECT_EQ(send_game_datagram(*session, 1, 6, p1401, now, now).value(), SendOutcome::TooLarge);
  EXPECT_EQ(session->max_datagram_size.load(), 0u);
  EXPECT_EQ(send_game_datagram(*session, 1, 7, Bytes{}, now, now).value(), SendOutcome::Sent);
}

TEST_F(DatagramSend, BufferRuleAndSendErrors) {
  const Bytes p(100, 1);
  conn->buffer_space = wire::kFlowDataHeader + 99;
  EXPECT_EQ(send_game_datagram(*session, 1, 1, p, now, now).value(), SendOutcome::BufferFull);
  conn->buffer_space = wire::kFlowDataHeader + 100;
  EXPECT_EQ(send_game_datagram(*session, 1, 1, p, now, now).value(), SendOutcome::Sent);
  conn->send_error = QuicError::of("connection lost");
  auto r = send_game_datagram(*session, 1, 2, p, now, now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "connection lost");
}

TEST_F(DatagramSend, SessionFrameWindow) {
  struct Case {
    std::uint64_t stamp;
    SendOutcome outcome;
  };
  const std::uint64_t clock = 5000;
  const Case cases[] = {
      {clock + 25, SendOutcome::Sent},   {clock + 26, SendOutcome::Stale}, {clock - 150, SendOutcome::Sent},
      {clock - 151, SendOutcome::Stale}, {clock, SendOutcome::Sent},
  };
  const Bytes payload(50, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("stamp {}", c.stamp));
    auto bytes = build_game_datagram_frame(c.stamp, 1, 1, payload).value();
    EXPECT_EQ(send_session_frame(*session, std::move(bytes), payload.size(), c.stamp, clock).value(), c.outcome);
  }
  // Saturating comparisons at the ends of the range.
  EXPECT_EQ(send_session_frame(*session, Bytes(17), 0, 0, 0).value(), SendOutcome::Sent);
  EXPECT_EQ(send_session_frame(*session, Bytes(17), 0, ~std::uint64_t{0}, 0).value(), SendOutcome::Stale);
  // The same size and buffer rules as a fresh build.
  EXPECT_EQ(send_session_frame(*session, Bytes(17 + 1284), 1284, clock, clock).value(), SendOutcome::TooLarge);
  conn->buffer_space = 10;
  EXPECT_EQ(send_session_frame(*session, Bytes(17 + 50), 50, clock, clock).value(), SendOutcome::BufferFull);
}

TEST_F(DatagramSend, ControlDatagramRulesPerMessage) {
  const Bytes p1276(1276, 0), p1277(1277, 0), p1283(1283, 0);
  struct Case {
    const char* name;
    SessionDatagram message;
    std::chrono::milliseconds waited;
    SendOutcome outcome;
  };
  const Case cases[] = {
      // Data messages: the age rule and the size rule with their own header (23, 24, 17; usable 1277, 1276, 1283).
      {"FlowOpen fits", FlowOpen{1, 1, {1, 2, 3, 4}, 9, p1277}, 0ms, SendOutcome::Sent},
      {"FlowOpen too large", FlowOpen{1, 1, {1, 2, 3, 4}, 9, p1283}, 0ms, SendOutcome::TooLarge},
      {"FlowOpenTagged fits", FlowOpenTagged{1, 1, 3, {1, 2, 3, 4}, 9, p1276}, 0ms, SendOutcome::Sent},
      {"FlowOpenTagged too large", FlowOpenTagged{1, 1, 3, {1, 2, 3, 4}, 9, p1277}, 0ms, SendOutcome::TooLarge},
      {"FlowData fits", FlowData{1, 1, p1283}, 0ms, SendOutcome::Sent},
      {"FlowOpen stale", FlowOpen{1, 1, {1, 2, 3, 4}, 9, {}}, 151ms, SendOutcome::Stale},
      // Other messages: no age or size rule, stamped with the clock of now.
      {"Probe however old", Probe{1, 2, 1, 3}, 10s, SendOutcome::Sent},
      {"FlowClose", FlowClose{1, 0}, 0ms, SendOutcome::Sent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn->sent.clear();
    EXPECT_EQ(send_control_datagram(*session, c.message, now - c.waited, now).value(), c.outcome);
    if (c.outcome == SendOutcome::Sent) {
      ASSERT_EQ(conn->sent.size(), 1u);
      const auto d = decode_session_datagram(conn->sent[0]);
      ASSERT_TRUE(d.has_value());
      EXPECT_TRUE(d->message == c.message);
      EXPECT_EQ(d->clock_ms, 12'000u - (is_data_message(c.message) ? c.waited.count() : 0));
    }
  }
  conn->buffer_space = 19;
  EXPECT_EQ(send_control_datagram(*session, Probe{}, now, now).value(), SendOutcome::BufferFull);
}

}  // namespace
}  // namespace tervik::quic
