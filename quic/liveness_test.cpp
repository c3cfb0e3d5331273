#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quic/datagram_receive.hpp"
#include "quic/liveness.hpp"
#include "quic/relay_client_config.hpp"
#include "testing/fake_quic_relay_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tervik::quic {
namespace {

using namespace std::chrono_literals;
using testing::FakeQuicRelayConnection;

class Liveness : public ::testing::Test {
 protected:
  Liveness() {
    conn->max_datagram = 1300;
    session = std::make_shared<RelaySession>(t0, conn, RelaySessionReply{}, 10'000, 1300, 0);
  }
  static SessionDatagram reply(std::uint32_t tag, std::uint32_t seq, std::uint8_t status = 0) {
    return ProbeReply{tag, seq, status, 11, 22};
  }

  const MonoTime t0{std::chrono::seconds(1000)};
  std::shared_ptr<FakeQuicRelayConnection> conn = std::make_shared<FakeQuicRelayConnection>();
  std::shared_ptr<RelaySession> session;
  OutstandingProbes table;
};

TEST_F(Liveness, ProbeIsSentRecordedAndMatched) {
  ASSERT_TRUE(send_liveness_probe(table, *session, 7, 5, 1, 2571, t0).value());
  ASSERT_EQ(conn->sent.size(), 1u);
  const auto sent = decode_session_datagram(conn->sent[0]);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->message == SessionDatagram(Probe{7, 5, 1, 2571}));
  EXPECT_EQ(sent->clock_ms, 10'000u);

  EXPECT_FALSE(match_probe_reply(table, FlowData{7, 5, {}}, t0 + 1ms)) << "not a ProbeReply";
  EXPECT_FALSE(match_probe_reply(table, reply(7, 6), t0 + 1ms)) << "foreign sequence";
  EXPECT_FALSE(match_probe_reply(table, reply(8, 5), t0 + 1ms)) << "foreign tag";
  const auto r = match_probe_reply(table, reply(7, 5, 4), t0 + 42ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (ProbeResult{42ms, 7, 5, 11, 22, 1, 4}));
  EXPECT_FALSE(match_probe_reply(table, reply(7, 5), t0 + 43ms)) << "duplicate";
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(Liveness, ReplyNotLaterThanTheSendHasZeroRoundTrip) {
  ASSERT_TRUE(send_liveness_probe(table, *session, 1, 1, 0, 0, t0).value());
  EXPECT_EQ(match_probe_reply(table, reply(1, 1), t0 - 5ms)->rtt, 0ns);
}

TEST_F(Liveness, ResendingAKeyReplacesItsEntry) {
  ASSERT_TRUE(send_liveness_probe(table, *session, 1, 1, 0, 0, t0).value());
  ASSERT_TRUE(send_liveness_probe(table, *session, 1, 1, 1, 0, t0 + 100ms).value());
  EXPECT_EQ(table.size(), 1u);
  const auto r = match_probe_reply(table, reply(1, 1), t0 + 130ms);
  EXPECT_EQ(r->rtt, 30ms);
  EXPECT_EQ(r->flag, 1);
}

TEST_F(Liveness, RefusedSendsRecordNothing) {
  conn->buffer_space = 19;
  EXPECT_FALSE(send_liveness_probe(table, *session, 1, 1, 0, 0, t0).value());
  conn->buffer_space = 20;
  conn->send_error = QuicError::of("connection lost");
  auto e = send_liveness_probe(table, *session, 1, 2, 0, 0, t0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text, "connection lost");
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(Liveness, TableCapOf4096) {
  for (std::uint32_t seq = 0; seq < OutstandingProbes::kCapacity; ++seq)
    ASSERT_TRUE(send_liveness_probe(table, *session, 9, seq, 0, 0, t0).value());
  const auto sent_before = conn->sent.size();
  auto full = send_liveness_probe(table, *session, 9, 5000, 0, 0, t0);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text, texts::kTooManyProbes);
  EXPECT_EQ(conn->sent.size(), sent_before) << "nothing sent while full";
  ASSERT_TRUE(match_probe_reply(table, reply(9, 17), t0 + 1ms).has_value());
  EXPECT_TRUE(send_liveness_probe(table, *session, 9, 5000, 0, 0, t0).value());
}

TEST_F(Liveness, ExpiryTakesOnlyStrictlyEarlierProbes) {
  ASSERT_TRUE(send_liveness_probe(table, *session, 1, 1, 0, 0, t0).value());
  ASSERT_TRUE(send_liveness_probe(table, *session, 1, 2, 0, 0, t0 + 10ms).value());
  ASSERT_TRUE(send_liveness_probe(table, *session, 2, 1, 0, 0, t0 + 20ms).value());
  auto expired = expire_outstanding_probes(table, t0 + 10ms);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], (ProbeKey{1, 1}));
  EXPECT_EQ(expired[0].packed(), 0x0000'0001'0000'0001ull);
  EXPECT_EQ((ProbeKey{0xAABBCCDD, 0x11223344}.packed()), 0x1122'3344'AABB'CCDDull);
  EXPECT_FALSE(match_probe_reply(table, reply(1, 1), t0 + 11ms)) << "expired replies are late";
  expired = expire_outstanding_probes(table, t0 + 1500ms);
  EXPECT_EQ(expired.size(), 2u);
  EXPECT_EQ(table.size(), 0u);
}

// ---- Loss judgement ---------------------------------------------------------------------------------------------

TEST(PathLoss, Verdicts) {
  using S = LivenessState;
  using K = PathLossVerdict::Kind;
  const MonoTime t{std::chrono::seconds(500)};
  struct Case {
    const char* name;
    std::vector<PathSlot> slots;
    PathLossVerdict verdict;
  };
  const Case cases[] = {
      {"no slots", {}, {K::Isolated, {}}},
      {"none lost", {{t, S::Fresh, 0}, {t, S::Suspect, 1}}, {K::Isolated, {}}},
      {"lost one, other heard 400 ms later", {{t, S::Lost, 0}, {t + 400ms, S::Fresh, 1}}, {K::Isolated, {0}}},
      {"lost one, other heard 300 ms later", {{t, S::Lost, 0}, {t + 300ms, S::Fresh, 1}}, {K::Isolated, {}}},
      {"grace boundary 350 ms is inclusive", {{t, S::Lost, 0}, {t + 350ms, S::Fresh, 1}}, {K::Isolated, {0}}},
      {"suspect other path heard later, none fresh", {{t, S::Lost, 0}, {t + 400ms, S::Suspect, 1}}, {K::AllLost, {}}},
      {"both normal paths lost 100 ms apart", {{t, S::Lost, 0}, {t + 100ms, S::Lost, 1}}, {K::AllLost, {}}},
      {"normal lost, standby fresh", {{t, S::Lost, 0}, {t, S::Fresh, kRoleStandby}}, {K::Isolated, {}}},
      {"two normal lost, standby fresh later",
       {{t, S::Lost, 0}, {t, S::Lost, 1}, {t + 2s, S::Fresh, 2}},
       {K::Isolated, {0, 1}}},
      {"lost standby needs 1.1 s", {{t, S::Lost, kRoleStandby}, {t + 1s, S::Fresh, 0}}, {K::Isolated, {}}},
      {"lost standby after 1.1 s", {{t, S::Lost, kRoleStandby}, {t + 1100ms, S::Fresh, 0}}, {K::Isolated, {0}}},
      {"suspect normals, one lost, isolated but none fresh",
       {{t, S::Lost, 0}, {t + 1s, S::Suspect, 1}, {t + 1s, S::Suspect, 0}},
       {K::AllLost, {}}},
      {"single normal path lost alone", {{t, S::Lost, 0}}, {K::AllLost, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_probe_slots(c.slots), c.verdict);
  }
}

// ---- Receive filter ---------------------------------------------------------------------------------------------

TEST_F(Liveness, ReceiveFilterCountsAndDrops) {
  const MonoTime now = t0 + 5s;  // session clock 15'000
  struct Case {
    const char* name;
    Bytes bytes;
    bool delivered;
  };
  auto data = [](std::uint64_t clock) { return encode_session_datagram(FlowData{1, 1, {}}, clock).value(); };
  auto open = [](std::uint64_t clock) { return encode_session_datagram(FlowOpen{1, 1, {}, 1, {}}, clock).value(); };
  Bytes unknown(20, 0);
  unknown[8] = 0x09;
  const Case cases[] = {
      {"FlowData 25 ms ahead", data(15'025), true},
      {"FlowData 26 ms ahead", data(15'026), false},
      {"FlowData 150 ms behind", data(14'850), true},
      {"FlowData 151 ms behind", data(14'849), false},
      {"FlowOpen 151 ms behind", open(14'849), false},
      {"ProbeReply with any clock", encode_session_datagram(ProbeReply{1, 1, 0, 0, 0}, 0).value(), true},
      {"RelayNotice with any clock", encode_session_datagram(RelayNotice{0, 2}, 99'999'999).value(), true},
      {"unknown type 0x09", unknown, false},
      {"8 bytes", Bytes(8, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_received_datagram(*session, c.bytes, now).has_value(), c.delivered);
  }
  EXPECT_EQ(session->stale_drops.load(), 3u);
  EXPECT_EQ(session->unknown_type_drops.load(), 1u);
  EXPECT_EQ(session->malformed_drops.load(), 1u);
}

TEST_F(Liveness, ReceiveLoopSkipsDropsAndEndsWithTheConnection) {
  boost::asio::io_context io;
  const std::uint64_t clock = session_clock_ms(*session, MonoClock::now());
  (void)clock;
  // The receive loop stamps with the real clock: build messages only the clock-free rules can judge.
  conn->inbound.push_back(Bytes(8, 0));
  Bytes unknown(20, 0);
  unknown[8] = 0x30;
  conn->inbound.push_back(unknown);
  conn->inbound.push_back(encode_session_datagram(RelayNotice{1, 2}, 0).value());
  conn->closed = QuicError::of("connection idle timeout");
  Bytes buffer;
  std::optional<std::expected<ReceivedDatagram, QuicError>> first, second;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        first = co_await receive_session_datagram(*session, buffer);
        if (first && *first) {
          EXPECT_TRUE(std::get<RelayNotice>((**first).message.message) == (RelayNotice{1, 2}));
        }
        second = co_await receive_session_datagram(*session, buffer);
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(first && first->has_value());
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_EQ(second->error().text, "connection idle timeout");
  EXPECT_EQ(session->malformed_drops.load(), 1u);
  EXPECT_EQ(session->unknown_type_drops.load(), 1u);
}

}  // namespace
}  // namespace tervik::quic
