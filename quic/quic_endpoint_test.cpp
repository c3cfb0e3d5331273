#include "quic/quic_endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/datagram_receive.hpp"
#include "quic/datagram_send.hpp"
#include "quic/ngtcp2_connection.hpp"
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

/// Datagrams that are not QUIC, from a plain socket: the endpoint reads and drops them, so every read the endpoint
/// makes shows in its counts and nothing else does.
class ForeignSender {
 public:
  explicit ForeignSender(const asio::ip::udp::endpoint& to)
      : socket_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    socket_.connect(to);
  }
  void send() {
    const std::uint8_t junk[100] = {};
    ASSERT_EQ(::send(socket_.native_handle(), junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

class EndpointSocket : public ::testing::Test {
 protected:
  /// Holds the endpoint's I/O thread until the returned promise is set: packets sent meanwhile queue on the socket.
  std::promise<void> hold_io_thread() {
    std::promise<void> release;
    std::promise<void> holding;
    asio::post(kit.io(), [gate = release.get_future().share(), &holding] {
      holding.set_value();
      gate.wait();
    });
    holding.get_future().wait();
    return release;
  }

  /// Admits a session and aligns the relay's clock with it, as every round trip here needs.
  std::shared_ptr<RelaySession> admit_to(FakeQuicRelay& relay, QuicEndpoint& endpoint) {
    AdmissionRequest req;
    req.relay = relay.endpoint();
    req.node_identity = relay.fingerprint();
    req.grant = "g";
    auto session = kit.run(admit_relay_session(endpoint, kit.config(0), req));
    EXPECT_TRUE(session.has_value()) << session.error().text;
    if (!session) return nullptr;
    relay.align_clock(**session);
    return *session;
  }

  TestCa ca;
  FakeQuicClientKit kit{ca};
};

TEST_F(EndpointSocket, PacketsQueuedTogetherAreReadInRuns) {
  auto endpoint = kit.open_endpoint();
  ForeignSender sender(endpoint->local_endpoint());
  constexpr std::uint64_t kQueued = 40;  // more than one run
  const auto before = endpoint->socket_counts_for_test();
  auto release = hold_io_thread();
  for (std::uint64_t i = 0; i < kQueued; ++i) sender.send();
  release.set_value();
  ASSERT_TRUE(testing::eventually(
      [&] { return endpoint->socket_counts_for_test().packets_received - before.packets_received == kQueued; }, 10s));
  const auto after = endpoint->socket_counts_for_test();
  // Two runs of reads take them all; one read per packet would take 40 or more.
  EXPECT_LE(after.receive_calls - before.receive_calls, 4u);
  EXPECT_LE(after.empty_receives - before.empty_receives, 1u);
  endpoint->close();
}

TEST_F(EndpointSocket, ALonePacketTakesOneReadAndNoneFindsTheSocketEmpty) {
  auto endpoint = kit.open_endpoint();
  ForeignSender sender(endpoint->local_endpoint());
  const auto before = endpoint->socket_counts_for_test();
  constexpr std::uint64_t kPackets = 20;
  for (std::uint64_t i = 1; i <= kPackets; ++i) {
    sender.send();
    ASSERT_TRUE(testing::eventually(
        [&] { return endpoint->socket_counts_for_test().packets_received - before.packets_received == i; }, 10s));
  }
  const auto after = endpoint->socket_counts_for_test();
  // A read after every packet to see whether another waits would double the calls, each second one empty.
  EXPECT_EQ(after.receive_calls - before.receive_calls, kPackets);
  EXPECT_EQ(after.empty_receives - before.empty_receives, 0u);
  endpoint->close();
}

TEST_F(EndpointSocket, PacketsOfOneWriteLeaveInFewCalls) {
  FakeQuicRelay relay(ca);
  auto endpoint = kit.open_endpoint();
  AdmissionRequest req;
  req.relay = relay.endpoint();
  req.node_identity = relay.fingerprint();
  req.grant = "g";
  auto session = kit.run(admit_relay_session(*endpoint, kit.config(0), req));
  ASSERT_TRUE(session.has_value()) << session.error().text;
  auto stream = kit.run((*session)->connection->open_bi());
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  // Held so that no acknowledgement is handled in between: the write below is one flush of several packets.
  auto release = hold_io_thread();
  const auto before = endpoint->socket_counts_for_test();
  ASSERT_TRUE((*stream)->write_all(Bytes(6000, 0x42)).has_value());
  const auto after = endpoint->socket_counts_for_test();
  release.set_value();
  const std::uint64_t packets = after.packets_sent - before.packets_sent;
  EXPECT_GE(packets, 4u);
  EXPECT_EQ(after.send_calls - before.send_calls, 1u) << packets << " packets";
  (*stream)->abandon();
  session->reset();
  endpoint->close();
}

/// Round trips of one 200-byte FlowData through the relay's echo, sent and received by one coroutine on the given
/// executor. Counts the receives that returned inside the read that woke them.
asio::awaitable<std::expected<int, std::string>> round_trips(RelaySession& session, std::uint32_t first_seq, int n) {
  Bytes buffer;
  const Bytes payload(200, 0x3C);
  int resumed_by_read = 0;
  for (int i = 0; i < n; ++i) {
    const auto seq = first_seq + static_cast<std::uint32_t>(i);
    const MonoTime now = MonoClock::now();
    auto sent = send_game_datagram(session, 1, seq, payload, now, now);
    if (!sent || *sent != SendOutcome::Sent) co_return std::unexpected(fmt::format("send {} failed", seq));
    auto got = co_await receive_session_datagram(session, buffer);
    if (!got) co_return std::unexpected(got.error().text);
    if (QuicEndpoint::reader_resumed_by_read_for_test()) ++resumed_by_read;
    const auto* data = std::get_if<FlowData>(&got->message.message);
    if (!data || data->sequence != seq) co_return std::unexpected(fmt::format("echo {} missing or out of order", seq));
  }
  co_return resumed_by_read;
}

TEST_F(EndpointSocket, ARoundTripTakesOneReadAndOneSendAndResumesTheReaderInsideTheRead) {
  FakeQuicRelay relay(ca);
  auto endpoint = kit.open_endpoint();
  auto session = admit_to(relay, *endpoint);
  ASSERT_TRUE(session);
  // Warm: the admission stream is done with and the round-trip estimate has settled.
  ASSERT_TRUE(kit.run(round_trips(*session, 1, 20)).has_value());
  constexpr int kTrips = 100;
  const auto before = endpoint->socket_counts_for_test();
  auto resumed = kit.run(round_trips(*session, 100, kTrips));
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  const auto after = endpoint->socket_counts_for_test();
  // The reader shares the endpoint's thread: each echo resumes it right after the read, with no trip through the
  // event loop's queue in between.
  EXPECT_EQ(*resumed, kTrips);
  // Acknowledgements ride on the data both ways: a packet of their own would double the packets in either
  // direction. The slack is for a probe a stalled machine may cause.
  const std::uint64_t slack = kTrips / 4;
  EXPECT_LE(after.packets_received - before.packets_received, kTrips + slack);
  EXPECT_LE(after.send_calls - before.send_calls, kTrips + slack);
  EXPECT_LE(after.receive_calls - before.receive_calls, kTrips + slack);
  EXPECT_EQ(after.empty_receives - before.empty_receives, 0u);
  session.reset();
  endpoint->close();
}

/// round_trips by a coroutine on a thread of its own, as the datapath's thread sends on the automatic road.
std::expected<int, std::string> round_trips_on_another_thread(RelaySession& session, std::uint32_t first_seq, int n) {
  asio::io_context other;
  auto result = asio::co_spawn(other, round_trips(session, first_seq, n), asio::use_future);
  std::thread runner([&] { other.run(); });
  auto trips = result.get();
  runner.join();
  return trips;
}

TEST_F(EndpointSocket, AReaderOnAnotherThreadGetsEveryEchoInOrder) {
  FakeQuicRelay relay(ca);
  auto endpoint = kit.open_endpoint();
  auto session = admit_to(relay, *endpoint);
  ASSERT_TRUE(session);
  auto resumed = round_trips_on_another_thread(*session, 1, 50);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(*resumed, 0) << "a reader on another thread is handed over, never run on the reading thread";
  session.reset();
  endpoint->close();
}

TEST_F(EndpointSocket, AnEchoReadWhileAGameSendsIsAcknowledgedByItsNextDatagram) {
  // As on the automatic road: the datapath's thread sends each datagram, the endpoint's thread reads each echo. The
  // acknowledgement of an echo waits for the next datagram instead of leaving in a packet of its own.
  FakeQuicRelay relay(ca);
  auto endpoint = kit.open_endpoint();
  auto session = admit_to(relay, *endpoint);
  ASSERT_TRUE(session);
  // Warm: the admission stream is done with and the datagram stream is under way.
  ASSERT_TRUE(round_trips_on_another_thread(*session, 1, 20).has_value());
  constexpr int kTrips = 100;
  const auto before = endpoint->socket_counts_for_test();
  const std::uint64_t moves_before = endpoint->timer_moves_for_test();
  const std::uint64_t passes_before = endpoint->deadline_passes_for_test();
  auto trips = round_trips_on_another_thread(*session, 100, kTrips);
  const auto after = endpoint->socket_counts_for_test();
  const std::uint64_t moves = endpoint->timer_moves_for_test() - moves_before;
  const std::uint64_t passes = endpoint->deadline_passes_for_test() - passes_before;
  ASSERT_TRUE(trips.has_value()) << trips.error();
  // A packet of its own per echo would double the packets sent. The slack is for a stalled machine.
  EXPECT_LE(after.packets_sent - before.packets_sent, std::uint64_t{kTrips + kTrips / 4});
  // Each echo moves the timer to its acknowledgement's deadline; the datagram that carries that acknowledgement leaves
  // the timer where it is (one move each way would make twice the trips), and the timer never fires in the stream.
  EXPECT_LE(moves, std::uint64_t{kTrips + kTrips / 4}) << passes << " deadline passes";
  EXPECT_LE(passes, std::uint64_t{kTrips / 4});
  // The last echo's acknowledgement leaves by itself once no datagram follows.
  const auto acknowledged = [&] { return endpoint->socket_counts_for_test().packets_sent > after.packets_sent; };
  EXPECT_TRUE(testing::eventually(acknowledged));
  session.reset();
  endpoint->close();
}

TEST(TimerPlan, ArmsOnlyEarlierDeadlinesAndAWithdrawnOneGivesWayToTheNextStillNeeded) {
  constexpr ngtcp2_tstamp kMs = 1'000'000;
  constexpr ngtcp2_tstamp kNever = UINT64_MAX;
  TimerPlan plan;
  const ngtcp2_tstamp now = 1000 * kMs;
  EXPECT_EQ(plan.ask(1, now + 250 * kMs, now), std::optional(now + 250 * kMs)) << "the first deadline arms";
  EXPECT_EQ(plan.ask(2, now + 40 * kMs, now), std::optional(now + 40 * kMs)) << "an earlier one moves it";
  EXPECT_EQ(plan.ask(1, now + 300 * kMs, now), std::nullopt) << "a later one leaves it";
  EXPECT_EQ(plan.ask(3, now + 39 * kMs, now), std::nullopt) << "within the slack, met a little late";
  EXPECT_EQ(plan.withdraw(now + 20 * kMs), std::nullopt) << "not what the timer is set to";
  // Connection 2's deadline left early, but connection 3's is still needed and the armed one meets it.
  EXPECT_EQ(plan.ask(2, now + 60 * kMs, now), std::nullopt);
  EXPECT_EQ(plan.withdraw(now + 40 * kMs), std::nullopt);
  // Connection 3 moved on too: the timer goes to the earliest deadline still needed, never past it.
  EXPECT_EQ(plan.ask(3, now + 80 * kMs, now), std::nullopt);
  EXPECT_EQ(plan.withdraw(now + 40 * kMs), std::optional(now + 60 * kMs));
  EXPECT_EQ(plan.withdraw(now + 60 * kMs), std::nullopt) << "connection 2 still needs it";
  plan.forget(2);
  EXPECT_EQ(plan.withdraw(now + 60 * kMs), std::optional(now + 80 * kMs));
  // With no connection left, the timer stops.
  plan.forget(1);
  plan.forget(3);
  EXPECT_EQ(plan.withdraw(now + 80 * kMs), std::optional(kNever));
  EXPECT_EQ(plan.withdraw(kNever), std::nullopt);
  // A fired timer arms again for whatever is asked next, and a pass's own ask (no connection) records nothing.
  plan.fired();
  EXPECT_EQ(plan.ask(0, now + 500 * kMs, now), std::optional(now + 500 * kMs));
  EXPECT_EQ(plan.withdraw(now + 500 * kMs), std::optional(kNever));
}

TEST(TimerPlan, ADeadlineAskedLaterTakesTheTimerAlongOnlyWhenAskedToAndNoOtherConnectionNeedsIt) {
  constexpr ngtcp2_tstamp kMs = 1'000'000;
  TimerPlan plan;
  const ngtcp2_tstamp now = 1000 * kMs;
  EXPECT_EQ(plan.ask(1, now + 250 * kMs, now), std::optional(now + 250 * kMs));
  EXPECT_EQ(plan.ask(1, now + 251 * kMs, now), std::nullopt) << "in a stream the timer stays early";
  EXPECT_EQ(plan.ask(1, now + 252 * kMs, now, true), std::optional(now + 252 * kMs)) << "between sparse packets";
  EXPECT_EQ(plan.ask(2, now + 300 * kMs, now), std::nullopt);
  EXPECT_EQ(plan.ask(1, now + 400 * kMs, now, true), std::optional(now + 300 * kMs)) << "as far as connection 2's";
  EXPECT_EQ(plan.ask(1, now + 500 * kMs, now, true), std::nullopt) << "connection 2 still needs it";
  EXPECT_EQ(plan.ask(1, now + 299 * kMs, now, true), std::nullopt) << "earlier within the slack: met a little late";
  // A connection with no deadline left neither disarms the timer nor keeps it for itself.
  EXPECT_EQ(plan.ask(1, UINT64_MAX, now), std::nullopt);
  EXPECT_EQ(plan.ask(1, UINT64_MAX, now, true), std::nullopt) << "connection 2 still needs it";
  plan.forget(2);
  EXPECT_EQ(plan.ask(1, UINT64_MAX, now, true), std::optional(UINT64_MAX)) << "nobody does: it stops";
}

TEST_F(EndpointSocket, AnEndpointOnAPoolOfThreadsGetsEveryEchoInOrder) {
  // Its socket is watched from whichever thread polls the reactor while its reads stay on its strand: a lost edge
  // stalls a round trip, a drain off the strand mixes the order up.
  FakeQuicRelay relay(ca);
  asio::io_context pool;
  auto work = asio::make_work_guard(pool);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { pool.run(); });
  auto endpoint = QuicEndpoint::open_client(asio::ip::udp::socket(pool, {asio::ip::make_address_v4("127.0.0.1"), 0}),
                                            kit.config(0));
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text;
  AdmissionRequest req;
  req.relay = relay.endpoint();
  req.node_identity = relay.fingerprint();
  req.grant = "g";
  auto session = asio::co_spawn(pool, admit_relay_session(**endpoint, kit.config(0), req), asio::use_future).get();
  ASSERT_TRUE(session.has_value()) << session.error().text;
  relay.align_clock(**session);
  auto trips = asio::co_spawn(pool, round_trips(**session, 1, 300), asio::use_future).get();
  EXPECT_TRUE(trips.has_value()) << trips.error();
  session->reset();
  (*endpoint)->close();
  work.reset();
  for (auto& t : threads) t.join();
}

TEST(EndpointLife, AnOpenEndpointKeepsItsIoContextRunningUntilItClosesUnderAFlood) {
  // No work guard: only the endpoint's wait for packets keeps run() going. It must count while the socket is open
  // (or run() returns and nothing is read) and stop counting once it closes (or run() never returns), also when
  // packets keep coming while it closes. The sanitizers check that the wait is freed.
  asio::io_context io;
  auto endpoint =
      QuicEndpoint::open_client(asio::ip::udp::socket(io, {asio::ip::make_address_v4("127.0.0.1"), 0}), nullptr);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text;
  std::promise<void> ran;
  auto returned = ran.get_future();
  std::thread runner([&] {
    io.run();
    ran.set_value();
  });
  ForeignSender sender((*endpoint)->local_endpoint());
  for (std::uint64_t i = 1; i <= 3; ++i) {
    sender.send();
    ASSERT_TRUE(testing::eventually([&] { return (*endpoint)->socket_counts_for_test().packets_received == i; }, 10s));
  }
  std::atomic<bool> flooding{true};
  std::thread flood([&, to = (*endpoint)->local_endpoint()] {
    asio::io_context own;
    asio::ip::udp::socket s(own, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint8_t junk[100] = {};
    // Refusals once the endpoint's socket is gone are expected: the flood just goes on.
    while (flooding.load()) (void)::sendto(s.native_handle(), junk, sizeof junk, 0, to.data(), to.size());
  });
  ASSERT_TRUE(testing::eventually([&] { return (*endpoint)->socket_counts_for_test().packets_received > 10; }, 10s));
  (*endpoint)->close();
  const bool stopped = returned.wait_for(10s) == std::future_status::ready;
  flooding = false;
  flood.join();
  if (!stopped) io.stop();
  runner.join();
  EXPECT_TRUE(stopped) << "run() kept going after the endpoint closed";
  // Nothing is read once the socket is closed.
  const auto closed = (*endpoint)->socket_counts_for_test();
  io.restart();
  io.poll();
  EXPECT_EQ((*endpoint)->socket_counts_for_test().receive_calls, closed.receive_calls);
}

TEST_F(EndpointSocket, AWaitingReceiveCanBeCancelledAndTheNextOneStillReceives) {
  FakeQuicRelay relay(ca);
  auto endpoint = kit.open_endpoint();
  auto session = admit_to(relay, *endpoint);
  ASSERT_TRUE(session);
  Bytes buffer;
  asio::cancellation_signal cancel;
  // Both run on the kit's one thread in order: the receive is waiting when the cancellation comes.
  auto waiting = asio::co_spawn(kit.io(), session->connection->receive_datagram(buffer),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::post(kit.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().text, "receive cancelled");
  auto after = kit.run(round_trips(*session, 1, 3));
  EXPECT_TRUE(after.has_value()) << after.error();
  session.reset();
  endpoint->close();
}

TEST_F(EndpointSocket, ABatchOfDatagramsLeavesInOneSendAndALoneDatagramInOne) {
  FakeQuicRelayOptions options;
  options.echo_flows = false;
  FakeQuicRelay relay(ca, options);
  struct Case {
    const char* what;
    std::size_t datagrams;
    bool batch_call;  // send_datagrams rather than send_datagram
    bool segmentation;
    std::uint64_t min_packets, max_packets, segmented_sends;
  };
  // 32 datagrams of a 200-byte game payload fill about six packets; without segmentation offload those packets
  // still leave in one call, one message each.
  const Case cases[] = {
      {"a lone datagram", 1, false, true, 1, 1, 0},
      {"a batch of one", 1, true, true, 1, 1, 0},
      {"a batch of 32", 32, true, true, 4, 8, 1},
      {"a batch of 32 without segmentation offload", 32, true, false, 4, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto endpoint = kit.open_endpoint();
    if (!c.segmentation) endpoint->disable_segmented_sends_for_test();
    AdmissionRequest req;
    req.relay = relay.endpoint();
    req.node_identity = relay.fingerprint();
    req.grant = "g";
    auto session = kit.run(admit_relay_session(*endpoint, kit.config(0), req));
    ASSERT_TRUE(session.has_value()) << session.error().text;
    const std::size_t at_relay = relay.datagram_count();
    std::vector<Bytes> bytes(c.datagrams, Bytes(wire::kFlowDataHeader + 200, 0x42));
    const std::vector<ByteSpan> spans(bytes.begin(), bytes.end());
    // Held so that nothing received is answered in between: the send below is the only write.
    auto release = hold_io_thread();
    const auto before = endpoint->socket_counts_for_test();
    if (c.batch_call) {
      auto r = (*session)->connection->send_datagrams(spans);
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->queued, c.datagrams);
    } else {
      ASSERT_TRUE((*session)->connection->send_datagram(spans[0]).has_value());
    }
    const auto after = endpoint->socket_counts_for_test();
    release.set_value();
    const std::uint64_t packets = after.packets_sent - before.packets_sent;
    EXPECT_EQ(after.send_calls - before.send_calls, 1u) << packets << " packets";
    EXPECT_GE(packets, c.min_packets);
    EXPECT_LE(packets, c.max_packets);
    EXPECT_EQ(after.segmented_sends - before.segmented_sends, c.segmented_sends);
    EXPECT_TRUE(relay.wait_for_datagrams(at_relay + c.datagrams, 10s)) << relay.datagram_count() - at_relay;
    session->reset();
    endpoint->close();
  }
}

}  // namespace
}  // namespace tervik::quic
