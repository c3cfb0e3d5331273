#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "quic/datagram_receive.hpp"
#include "quic/datagram_send.hpp"
#include "quic/liveness.hpp"
#include "quic/quic_endpoint.hpp"
#include "quic/relay_wire.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/wait.hpp"

namespace tervik::quic {
namespace {

using namespace std::chrono_literals;
using testing::FakeQuicClientKit;
using testing::FakeQuicRelay;
using testing::FakeQuicRelayOptions;
using testing::TestCa;
namespace asio = boost::asio;

/// A UDP forwarder on 127.0.0.1 between one client and a relay that holds what the relay sends back for `delay`: a
/// round trip as long as a relay's across the internet, so a timer set before a reply does not fire after it.
class DelayedReplies {
 public:
  DelayedReplies(asio::ip::udp::endpoint relay, std::chrono::milliseconds delay)
      : front_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}),
        back_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        delay_(delay) {
    back_.connect(relay);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayedReplies() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }
  [[nodiscard]] asio::ip::udp::endpoint endpoint() const { return front_.local_endpoint(); }

 private:
  struct Held {
    MonoTime due;
    Bytes bytes;
  };
  void run() {
    std::deque<Held> held;
    std::optional<asio::ip::udp::endpoint> client;
    Bytes buf(65536);
    for (;;) {
      int wait_ms = -1;
      if (!held.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(held.front().due - MonoClock::now());
        wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      pollfd p[3] = {{front_.native_handle(), POLLIN, 0}, {back_.native_handle(), POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 3, wait_ms) < 0) continue;
      if ((p[2].revents & POLLIN) != 0) return;
      boost::system::error_code ec;
      if ((p[0].revents & POLLIN) != 0) {
        asio::ip::udp::endpoint from;
        const std::size_t n = front_.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec) {
          client = from;
          (void)back_.send(asio::buffer(buf.data(), n), 0, ec);
        }
      }
      if ((p[1].revents & POLLIN) != 0) {
        const std::size_t n = back_.receive(asio::buffer(buf), 0, ec);
        if (!ec)
          held.push_back({MonoClock::now() + delay_, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))});
      }
      while (!held.empty() && held.front().due <= MonoClock::now()) {
        if (client) (void)front_.send_to(asio::buffer(held.front().bytes), *client, 0, ec);
        held.pop_front();
      }
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket front_, back_;
  int stop_;
  std::chrono::milliseconds delay_;
  std::thread thread_;
};

/// One admitted session against a fake relay, receiving through the real loop.
class RelayDatagrams : public ::testing::Test {
 protected:
  void admit(FakeQuicRelayOptions options = {}, std::shared_ptr<const RelayClientConfig> config = nullptr,
             std::optional<std::chrono::milliseconds> reply_delay = std::nullopt) {
    relay = std::make_unique<FakeQuicRelay>(ca, options);
    if (reply_delay) delayed = std::make_unique<DelayedReplies>(relay->endpoint(), *reply_delay);
    endpoint = kit.open_endpoint();
    AdmissionRequest req;
    req.relay = delayed ? delayed->endpoint() : relay->endpoint();
    req.node_identity = relay->fingerprint();
    req.grant = "g";
    auto s = kit.run(admit_relay_session(*endpoint, config ? config : kit.config(0), req));
    ASSERT_TRUE(s.has_value()) << s.error().text;
    session = *s;
  }
  std::expected<ReceivedDatagram, QuicError> receive() { return kit.run(receive_session_datagram(*session, buffer)); }
  void TearDown() override {
    session.reset();
    endpoint.reset();
    delayed.reset();
    relay.reset();
  }

  TestCa ca;
  FakeQuicClientKit kit{ca};
  std::unique_ptr<FakeQuicRelay> relay;
  std::unique_ptr<DelayedReplies> delayed;
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<RelaySession> session;
  Bytes buffer;
};

TEST_F(RelayDatagrams, ABurstPastTheCongestionWindowArrivesWholeAndInOrder) {
  FakeQuicRelayOptions o;
  o.echo_flows = false;
  admit(o);
  relay->align_clock(*session);
  // 20 kB at once: more than a new connection's window, so most of it waits for acknowledgements and pacing
  // deadlines; within the send buffer, so nothing is pushed out.
  constexpr std::uint32_t kBurst = 100;
  const Bytes payload(200, 0x33);
  for (std::uint32_t seq = 1; seq <= kBurst; ++seq) {
    const MonoTime now = MonoClock::now();
    ASSERT_EQ(send_game_datagram(*session, 9, seq, payload, now, now).value(), SendOutcome::Sent) << seq;
  }
  ASSERT_TRUE(relay->wait_for_datagrams(kBurst, 10s)) << relay->datagram_count();
  const auto got = relay->datagrams();
  ASSERT_EQ(got.size(), kBurst);
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    const auto m = decode_session_datagram(got[i]);
    ASSERT_TRUE(m.has_value());
    const auto* data = std::get_if<FlowData>(&m->message);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->sequence, i + 1);
  }
}

TEST_F(RelayDatagrams, AnIdleConnectionWakesOnlyForItsFewTimers) {
  admit();
  relay->align_clock(*session);
  // Traffic first, so every per-packet deadline (pacing, acknowledgement, loss detection) has been set.
  const Bytes payload(64, 0x11);
  for (std::uint32_t seq = 1; seq <= 20; ++seq) {
    const MonoTime now = MonoClock::now();
    ASSERT_EQ(send_game_datagram(*session, 4, seq, payload, now, now).value(), SendOutcome::Sent);
    auto echo = receive();
    ASSERT_TRUE(echo.has_value()) << echo.error().text;
  }
  // Idle: the acknowledgement, loss-detection and keep-alive deadlines come due one by one. After each has passed,
  // the test holds the I/O thread and runs every ready handler itself: a deadline waited on again after it passed
  // is always ready, so that run would never end and would pass the deadline thousands of times.
  for (int due = 1; due <= 3; ++due) {
    SCOPED_TRACE(due);
    const std::uint64_t seen = endpoint->deadline_passes_for_test();
    ASSERT_TRUE(testing::eventually([&] { return endpoint->deadline_passes_for_test() > seen; }));
    std::promise<void> release, holding;
    asio::post(kit.io(), [gate = release.get_future().share(), &holding] {
      holding.set_value();
      gate.wait();
    });
    holding.get_future().wait();
    const std::uint64_t before = endpoint->deadline_passes_for_test();
    std::size_t ran = 0;
    while (ran < 10'000 && kit.io().poll_one() > 0) ++ran;
    const std::uint64_t passes = endpoint->deadline_passes_for_test() - before;
    release.set_value();
    EXPECT_LT(ran, 10'000u) << "handlers kept becoming ready";
    EXPECT_LT(passes, 30u);
  }
}

TEST_F(RelayDatagrams, EachKeepAliveOfAnIdleConnectionCostsOneDeadlinePass) {
  // A keep-alive is due an interval after the last packet heard: the acknowledgement of the one before moves it a
  // round trip later than the deadline the timer was set to when that one left. Left there, the timer would fire
  // for nothing once per keep-alive, an armed session's most frequent wake-up.
  auto config = std::make_shared<RelayClientConfig>(*kit.config(0));
  config->transport.keep_alive = 60ms;
  admit({}, config, 5ms);
  const auto sent = [&] { return endpoint->socket_counts_for_test().packets_sent; };
  // The admission's own deadlines pass first.
  const std::uint64_t settling = sent();
  ASSERT_TRUE(testing::eventually([&] { return sent() >= settling + 2; }, 10s));
  const std::uint64_t passes_before = endpoint->deadline_passes_for_test(), sent_before = sent();
  constexpr std::uint64_t kKeepAlives = 8;
  ASSERT_TRUE(testing::eventually([&] { return sent() >= sent_before + kKeepAlives; }, 20s));
  const std::uint64_t passes = endpoint->deadline_passes_for_test() - passes_before;
  const std::uint64_t packets = sent() - sent_before;
  // Each pass sends a keep-alive; the one that is sending as the counts are read makes the one more.
  EXPECT_LE(passes, packets + 1) << packets << " packets";
}

TEST_F(RelayDatagrams, AcrossARelayFartherThanATickEachEchoIsAcknowledgedByTheNextDatagram) {
  // A relay across the internet answers a game's datagram several ticks later, so each echo finds datagrams of ours
  // still in flight. Its acknowledgement still waits for the game's next datagram instead of leaving in a packet of
  // its own once the library's own delay (an eighth of the round trip) has run out.
  admit({}, nullptr, 35ms);
  relay->align_clock(*session);
  const Bytes payload(64, 0x33);
  std::uint32_t seq = 0;
  // The game's ticks, 10 ms apart whatever comes back: each echo comes halfway between two of them.
  const auto tick = [&] {
    std::this_thread::sleep_for(10ms);
    const MonoTime now = MonoClock::now();
    return send_game_datagram(*session, 6, ++seq, payload, now, now).value() == SendOutcome::Sent;
  };
  constexpr int kWarm = 20, kCounted = 60;
  for (int i = 0; i < kWarm; ++i) ASSERT_TRUE(tick()) << i;
  const auto before = endpoint->socket_counts_for_test();
  for (int i = 0; i < kCounted; ++i) ASSERT_TRUE(tick()) << i;
  const auto after = endpoint->socket_counts_for_test();
  const std::uint64_t echoes = after.packets_received - before.packets_received;
  EXPECT_GE(echoes, std::uint64_t{kCounted / 2}) << "the echoes came back meanwhile";
  // A packet of its own per echo would double the packets sent. The slack is for a stalled machine, which breaks the
  // stream for a few datagrams.
  EXPECT_LE(after.packets_sent - before.packets_sent, std::uint64_t{kCounted + kCounted / 4}) << echoes << " echoes";
}

TEST_F(RelayDatagrams, ASendIntoAnIdleConnectionAsksForNoDeadlinePass) {
  FakeQuicRelayOptions o;
  o.echo_flows = false;
  admit(o);
  relay->align_clock(*session);
  const Bytes payload(64, 0x22);
  // Each send sets a pacing release microseconds ahead, which matters only while something waits to be sent. The
  // I/O thread is held across each send, then runs everything the send asked for before the marker. The first
  // sends only let the admission stream finish (while a stream is open, pacing releases are kept).
  constexpr int kWarmUp = 10, kSends = 10;
  for (int seq = 1; seq <= kWarmUp; ++seq) {
    const MonoTime now = MonoClock::now();
    ASSERT_EQ(send_game_datagram(*session, 4, static_cast<std::uint32_t>(seq), payload, now, now).value(),
              SendOutcome::Sent);
    ASSERT_TRUE(relay->wait_for_datagrams(static_cast<std::size_t>(seq), 10s));
  }
  std::uint64_t passes = 0;
  for (int seq = kWarmUp + 1; seq <= kWarmUp + kSends; ++seq) {
    ASSERT_TRUE(relay->wait_for_datagrams(static_cast<std::size_t>(seq - 1), 10s));
    std::promise<void> release, holding, marker;
    asio::post(kit.io(), [gate = release.get_future().share(), &holding] {
      holding.set_value();
      gate.wait();
    });
    holding.get_future().wait();
    const std::uint64_t before = endpoint->deadline_passes_for_test();
    const MonoTime now = MonoClock::now();
    ASSERT_EQ(send_game_datagram(*session, 4, static_cast<std::uint32_t>(seq), payload, now, now).value(),
              SendOutcome::Sent);
    asio::post(kit.io(), [&marker] { marker.set_value(); });
    release.set_value();
    marker.get_future().wait();
    passes += endpoint->deadline_passes_for_test() - before;
  }
  // A pass asked for by every send would make kSends; a rare loss-detection or acknowledgement timer may fall in.
  EXPECT_LE(passes, 2u);
}

TEST_F(RelayDatagrams, EveryDatagramOfABatchArrivesIntactAndInOrder) {
  FakeQuicRelayOptions o;
  o.echo_flows = false;
  admit(o);
  const std::size_t max = session->connection->max_datagram_size().value_or(0);
  ASSERT_GT(max, 300u);
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    bool segmentation = true;
  };
  const Case cases[] = {
      {"the capture shape: 32 of a 200-byte payload", std::vector<std::size_t>(32, wire::kFlowDataHeader + 200)},
      {"one datagram", {64}},
      {"more than one packet's room, mixed sizes", {max, 1, 300, max, 17, max - 1, 2, 600, 600, max, 5}},
      {"the capture shape, sent without segmentation offload",
       std::vector<std::size_t>(32, wire::kFlowDataHeader + 200), false},
  };
  std::uint8_t fill = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.segmentation) endpoint->disable_segmented_sends_for_test();
    // Each datagram's bytes differ from every other's, so a swap, a cut or a mix-up shows.
    std::vector<Bytes> batch;
    for (std::size_t size : c.sizes) {
      Bytes b(size);
      for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(fill + i * 7);
      ++fill;
      batch.push_back(std::move(b));
    }
    const std::vector<ByteSpan> spans(batch.begin(), batch.end());
    const std::size_t before = relay->datagram_count();
    auto r = session->connection->send_datagrams(spans);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->queued, batch.size());
    EXPECT_EQ(r->too_large, 0u);
    ASSERT_TRUE(relay->wait_for_datagrams(before + batch.size(), 10s)) << relay->datagram_count() - before;
    const auto got = relay->datagrams();
    ASSERT_EQ(got.size(), before + batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(got[before + i], batch[i]) << "datagram " << i;
  }
}

TEST_F(RelayDatagrams, ADatagramTooLargeIsRefusedAndTheRestOfItsBatchStillGoes) {
  FakeQuicRelayOptions o;
  o.echo_flows = false;
  // Path MTU discovery could raise the largest datagram between its reading below and the send: it has no room here.
  auto config = std::make_shared<RelayClientConfig>(*kit.config(0));
  config->transport.max_mtu = 1200;
  admit(o, config);
  const std::size_t max = session->connection->max_datagram_size().value_or(0);
  ASSERT_GT(max, 0u);
  const Bytes a(100, 0xA1), b(max, 0xB2), c(50, 0xC3), too_big(max + 1, 0xEE), far_too_big(max + 1000, 0xEF);
  const ByteSpan batch[] = {a, too_big, b, far_too_big, c};
  auto r = session->connection->send_datagrams(batch);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->queued, 3u);
  EXPECT_EQ(r->too_large, 2u);
  EXPECT_EQ(r->first_too_large, 1u);
  ASSERT_TRUE(r->too_large_error.has_value());
  EXPECT_EQ(r->too_large_error->kind, QuicErrorKind::DatagramTooLarge);
  EXPECT_EQ(r->too_large_error->text, "datagram too large");
  ASSERT_TRUE(relay->wait_for_datagrams(3, 10s)) << relay->datagram_count();
  const auto got = relay->datagrams();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(got[2], c);
}

TEST_F(RelayDatagrams, ABatchOnAClosedConnectionIsRefusedWhole) {
  admit();
  close_relay_connection(*session, "peer_draining");
  const Bytes a(10, 1);
  const ByteSpan batch[] = {a, a};
  auto r = session->connection->send_datagrams(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "closed locally: peer_draining");
}

TEST_F(RelayDatagrams, ProbeRoundTripThroughTheRelay) {
  FakeQuicRelayOptions o;
  o.probe_reply_status = 3;
  o.probe_relay_rx_to_tx_us = 1234;
  o.probe_egress_rtt_us = 5678;
  admit(o);
  OutstandingProbes table;
  ASSERT_TRUE(send_liveness_probe(table, *session, 0xC0FFEE, 41, 1, 2571, MonoClock::now()).value());
  auto got = receive();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  const auto result = match_probe_reply(table, got->message.message, got->received_at);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->probe_tag, 0xC0FFEEu);
  EXPECT_EQ(result->sequence, 41u);
  EXPECT_EQ(result->flag, 1);
  EXPECT_EQ(result->reply_status, 3);
  EXPECT_EQ(result->relay_rx_to_tx_us, 1234u);
  EXPECT_EQ(result->egress_rtt_us, 5678u);
  EXPECT_GT(result->rtt, 0ns);
  EXPECT_LT(result->rtt, 1s);

  ASSERT_TRUE(relay->wait_for_datagrams(1, 2s));
  const auto at_relay = decode_session_datagram(relay->datagrams()[0]);
  ASSERT_TRUE(at_relay.has_value());
  EXPECT_TRUE(at_relay->message == SessionDatagram(Probe{0xC0FFEE, 41, 1, 2571}));
}

TEST_F(RelayDatagrams, GameDatagramsAreEchoedStampedWithTheRelayClock) {
  admit();
  relay->align_clock(*session);
  const Bytes payload(200, 0x5A);
  const MonoTime now = MonoClock::now();
  ASSERT_EQ(send_game_datagram(*session, 77, 1, payload, now, now).value(), SendOutcome::Sent);
  const FlowOpen open{78, 1, {192, 0, 2, 1}, 27015, payload};
  ASSERT_EQ(send_control_datagram(*session, open, now, now).value(), SendOutcome::Sent);

  for (std::uint32_t flow : {77u, 78u}) {
    auto got = receive();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    const auto* data = std::get_if<FlowData>(&got->message.message);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->flow_id, flow);
    EXPECT_TRUE(std::ranges::equal(data->payload, payload));
    // The relay stamps with its own clock, which the session clock tracks.
    const auto clock = session_clock_ms(*session, got->received_at);
    EXPECT_LE(got->message.clock_ms, clock + wire::kMaxAheadMs);
    EXPECT_GE(got->message.clock_ms + wire::kMaxAgeMs, clock);
  }
  ASSERT_TRUE(relay->wait_for_datagrams(2, 2s));
  EXPECT_EQ(relay->datagrams()[0].size(), wire::kFlowDataHeader + 200);
  EXPECT_EQ(relay->datagrams()[1].size(), wire::kFlowOpenHeader + 200);
}

TEST_F(RelayDatagrams, EachReadOfTheRelaysPacketsRunsTheHeardHookOutsideTheConnectionsLock) {
  admit();
  relay->align_clock(*session);
  auto& conn = *session->connection;
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> counted{0};
  };
  auto seen = std::make_shared<Seen>();  // a call still under way when the test ends finds it
  auto& calls = seen->calls;
  auto& counted = seen->counted;
  // The hook reads the connection back, which takes the connection's lock: under that lock it would never return.
  // The connection outlives every call of its hook.
  conn.set_heard_hook([&conn, seen] {
    (void)conn.max_datagram_size();
    seen->counted = conn.received_udp_datagrams();
    ++seen->calls;
  });
  const Bytes payload(64, 0x11);
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    const int before = calls.load();
    const MonoTime now = MonoClock::now();
    ASSERT_EQ(send_game_datagram(*session, 5, seq, payload, now, now).value(), SendOutcome::Sent);
    auto got = receive();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_TRUE(testing::eventually([&] { return calls.load() > before; })) << "echo " << seq;
    EXPECT_GE(counted.load(), seq) << "the hook sees the count its read moved";
  }
}

TEST_F(RelayDatagrams, NoticesArriveAndForeignDatagramsAreCounted) {
  admit();
  Bytes unknown(20, 0);
  unknown[8] = 0x09;
  relay->broadcast(Bytes(8, 0));
  relay->broadcast(unknown);
  // A data message far behind the session clock.
  relay->broadcast(encode_session_datagram(FlowData{1, 1, {}}, 1).value());
  relay->send_notice(1, wire::kNoticeDraining);
  auto got = receive();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  const auto* notice = std::get_if<RelayNotice>(&got->message.message);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->notice_code, 1);
  EXPECT_EQ(notice->notice_flags, wire::kNoticeDraining);
  EXPECT_EQ(session->malformed_drops.load(), 1u);
  EXPECT_EQ(session->unknown_type_drops.load(), 1u);
  EXPECT_EQ(session->stale_drops.load(), 1u);
}

TEST_F(RelayDatagrams, OversizedGameDatagramIsTooLargeOnTheRealPath) {
  admit();
  const std::size_t max = session->max_datagram_size.load();
  ASSERT_GT(max, wire::kFlowDataHeader);
  ASSERT_LT(max, wire::kFlowDataHeader + wire::kMaxPayload) << "the loopback path starts at 1200 bytes";
  const Bytes fits(max - wire::kFlowDataHeader, 1), too_big(max - wire::kFlowDataHeader + 1, 1);
  const MonoTime now = MonoClock::now();
  EXPECT_EQ(send_game_datagram(*session, 1, 1, fits, now, now).value(), SendOutcome::Sent);
  // Path MTU discovery may have raised the limit meanwhile; then the larger payload goes too.
  const auto outcome = send_game_datagram(*session, 1, 2, too_big, now, now).value();
  EXPECT_TRUE(outcome == SendOutcome::TooLarge || (outcome == SendOutcome::Sent && session->max_datagram_size > max));
}

TEST_F(RelayDatagrams, ClosedConnectionEndsTheReceiveLoopAndRefusesSends) {
  admit();
  close_relay_connection(*session, "peer_draining");
  auto got = receive();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "closed locally: peer_draining");
  const MonoTime now = MonoClock::now();
  auto sent = send_game_datagram(*session, 1, 1, Bytes(10), now, now);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "closed locally: peer_draining");
}

TEST_F(RelayDatagrams, ReceivedDatagramCountStandsStillWhileTheRelayIsDark) {
  admit();
  relay->align_clock(*session);
  const auto& conn = *session->connection;
  const std::uint64_t at_start = conn.received_udp_datagrams();
  EXPECT_GT(at_start, 0u) << "the handshake and the grant reply arrived";
  const MonoTime now = MonoClock::now();
  ASSERT_EQ(send_game_datagram(*session, 5, 1, Bytes(10, 1), now, now).value(), SendOutcome::Sent);
  ASSERT_TRUE(receive().has_value());
  const std::uint64_t after_echo = conn.received_udp_datagrams();
  EXPECT_GT(after_echo, at_start);

  relay->set_blackhole(true);
  const std::size_t relay_seen = relay->datagram_count();
  for (std::uint32_t i = 0; i < 5; ++i) {
    const MonoTime t = MonoClock::now();
    ASSERT_EQ(send_game_datagram(*session, 5, 2 + i, Bytes(10, 1), t, t).value(), SendOutcome::Sent);
  }
  // Nothing may come back; a probe on the wire proves the client kept sending.
  OutstandingProbes table;
  ASSERT_TRUE(send_liveness_probe(table, *session, 1, 1, 0, 0, MonoClock::now()).value());
  EXPECT_FALSE(relay->wait_for_datagrams(relay_seen + 1, 300ms)) << "the dark relay received nothing";
  EXPECT_EQ(conn.received_udp_datagrams(), after_echo);

  relay->set_blackhole(false);
  ASSERT_TRUE(send_liveness_probe(table, *session, 1, 2, 0, 0, MonoClock::now()).value());
  auto back = receive();
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_GT(conn.received_udp_datagrams(), after_echo);
}

TEST_F(RelayDatagrams, ScriptedRejectionAndCloseReachTheClient) {
  FakeQuicRelayOptions o;
  o.reject_flows = 2;
  admit(o);
  relay->align_clock(*session);
  const MonoTime now = MonoClock::now();
  const Bytes body(4, 1);
  const FlowOpen open{9, 0, {192, 0, 2, 1}, 27015, body};
  ASSERT_EQ(send_control_datagram(*session, open, now, now).value(), SendOutcome::Sent);
  auto got = receive();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(got->message.message == SessionDatagram(FlowRejected{9, 2}));
  relay->send_flow_close(9, 1);
  got = receive();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(got->message.message == SessionDatagram(FlowClose{9, 1}));
}

}  // namespace
}  // namespace tervik::quic
