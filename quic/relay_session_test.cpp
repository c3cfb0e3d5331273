#include <gtest/gtest.h>

#include "quic/relay_session.hpp"

namespace tervik::quic {
namespace {

using namespace std::chrono_literals;

TEST(RelaySessionCore, OneWayDelay) {
  struct Case {
    std::chrono::nanoseconds elapsed, rtt;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {80ms, 30ms, 15},     // the path RTT is shorter
      {80ms, 0ns, 40},      // a zero RTT is ignored
      {20ms, 30ms, 10},     // the exchange is shorter
      {3ms, 0ns, 1},        // halved with integer division
      {1999us, 0ns, 0},     // whole milliseconds first
      {2500ms, 0ns, 1250},  // seconds × 1000 + the remainder's milliseconds
      {-5ms, 0ns, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(one_way_delay_ms(c.elapsed, c.rtt), c.ms);
  }
}

TEST(RelaySessionCore, ClockOffsets) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  EXPECT_EQ(admission_clock_offset(1000, 15), 1015u);
  EXPECT_EQ(admission_clock_offset(kMax - 1, 15), kMax);
  EXPECT_EQ(renewal_clock_offset(1000, 15, 500), 515u);
  EXPECT_EQ(renewal_clock_offset(1000, 15, 1015), 0u);
  EXPECT_EQ(renewal_clock_offset(1000, 15, 5000), 0u) << "never wraps around";
  EXPECT_EQ(renewal_clock_offset(kMax, 15, 5), kMax - 5);
}

TEST(RelaySessionCore, SessionClock) {
  const MonoTime epoch{std::chrono::seconds(100)};
  RelaySession s(epoch, nullptr, {}, 1000, 0, 0);
  EXPECT_EQ(session_clock_ms(s, epoch), 1000u);
  EXPECT_EQ(session_clock_ms(s, epoch + 1999us), 1001u);
  EXPECT_EQ(session_clock_ms(s, epoch - 5s), 1000u) << "an earlier instant counts as 0";
  s.clock_offset_ms = ~std::uint64_t{0} - 1;
  EXPECT_EQ(session_clock_ms(s, epoch + 10ms), ~std::uint64_t{0});
}

TEST(RelaySessionCore, ReplyParsing) {
  const Bytes ok{2, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x00, 0x03, 0x00, 0x04};
  auto r = parse_relay_session_reply(ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (RelaySessionReply{0x0102, 3, 4, 2}));
  for (std::uint8_t status : {0, 1, 3}) {
    Bytes b = ok;
    b[0] = status;
    EXPECT_EQ(parse_relay_session_reply(b).error().text, texts::kDeclined);
  }
  EXPECT_EQ(parse_relay_session_reply(ByteSpan(ok).first(12)).error().text, texts::kDeclined);
  EXPECT_EQ(parse_relay_session_reply({}).error().text, texts::kDeclined);
}

TEST(RelaySessionCore, TypeFrameAndUnixTime) {
  const std::uint8_t grant[] = {'a', 'b'};
  EXPECT_EQ(encode_type_frame(2, grant), (Bytes{2, 'a', 'b'}));
  EXPECT_EQ(encode_type_frame(0, {}), (Bytes{0}));
  EXPECT_EQ(unix_ms_from_realtime(1'700'000'000, 123'999'999).value(), 1'700'000'000'123u);
  EXPECT_EQ(unix_ms_from_realtime(0, 0).value(), 0u);
  EXPECT_EQ(unix_ms_from_realtime(-1, 999'000'000).error().text, texts::kBeforeUnixEpoch);
  EXPECT_TRUE(now_unix_ms().has_value());
}

}  // namespace
}  // namespace tervik::quic
