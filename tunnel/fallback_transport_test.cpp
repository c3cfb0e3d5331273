// Handshakes and frame exchanges over the three transports against the fake relay on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>

#include "crypto/keypair.hpp"
#include "crypto/tunnel_crypto.hpp"
#include "testing/fake_relay.hpp"
#include "tunnel/masque_request.hpp"
#include "tunnel/masque_transport.hpp"
#include "tunnel/websocket_transport.hpp"

namespace tervik::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::FakeRelay;
using testing::HandshakeReply;
using testing::RelayTransport;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kCid = 0x1122334455667788ULL;
// Generous: only a guard against a hang. No test depends on it passing.
constexpr auto kReplyWait = 5s;
// Short: the relay is scripted to stay silent.
constexpr auto kSilentWait = 200ms;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    result.emplace(std::move(v));
  });
  io.restart();
  io.run_for(30s);
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(result.has_value()) << "task did not finish";
  return std::move(*result);
}

struct Fixture : ::testing::Test {
  Secret<32> client = Secret<32>::random(), relay_key = Secret<32>::random(), psk = Secret<32>::random();
  const Bytes token{'t', 'o', 'k', 'e', 'n'};
  FakeRelay relay{relay_key, psk};
  asio::io_context io;

  HandshakeInputs inputs() const { return {client.span(), relay.public_key(), psk.span(), kCid, token}; }
  void expect_handshake_seen(RelayTransport t) {
    ASSERT_TRUE(relay.wait_for_handshakes(1));
    const auto seen = relay.handshakes().back();
    EXPECT_EQ(seen.transport, t);
    EXPECT_EQ(seen.connection_id, kCid);
    EXPECT_EQ(seen.session_token, token);
  }
};

std::array<std::uint8_t, 8> ping_payload() {
  return {1, 0, 0, 0, 0, 0, 0, 9};
}

// ---- UDP: the transport the engine drives itself; exercised here with a minimal client ----

TEST_F(Fixture, UdpHandshakeAndDataExchange) {
  const auto relay_ep = relay.udp_endpoint();
  struct Outcome {
    std::string error;
    std::vector<crypto::OpenedFrame> frames;
  };
  auto task = [&]() -> asio::awaitable<Outcome> {
    asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sock.connect(relay_ep);
    auto init = crypto::build_noise_handshake(client.span(), relay.public_key(), psk.span(), kCid, token);
    if (!init) co_return Outcome{crypto::to_string(init.error()), {}};
    co_await sock.async_send(asio::buffer(init->message), asio::use_awaitable);
    std::array<std::uint8_t, 2048> buf{};
    const std::size_t n = co_await sock.async_receive(asio::buffer(buf), asio::use_awaitable);
    auto done = crypto::read_noise_reply(std::move(init->state), {buf.data(), n});
    if (!done) co_return Outcome{crypto::to_string(done.error()), {}};
    auto state = crypto::TunnelCryptoState::for_initiator(kCid, *crypto::split_transport_keys(*done));
    const Bytes game(200, 0x33);
    auto frame = crypto::make_data_frame(state, 0, 0, game);
    co_await sock.async_send(asio::buffer(*frame), asio::use_awaitable);
    Outcome out;
    const std::size_t m = co_await sock.async_receive(asio::buffer(buf), asio::use_awaitable);
    auto echo = crypto::check_inbound_header(state, {buf.data(), m});
    if (!echo) co_return Outcome{crypto::to_string(echo.error()), {}};
    out.frames.push_back(std::move(*echo));
    // Scripted relay frames: ping, drain notice, close.
    relay.send_ping(1, ping_payload());
    relay.send_draining();
    relay.send_close();
    for (int i = 0; i < 3; ++i) {
      const std::size_t k = co_await sock.async_receive(asio::buffer(buf), asio::use_awaitable);
      auto f = crypto::check_inbound_header(state, {buf.data(), k});
      if (!f) co_return Outcome{crypto::to_string(f.error()), {}};
      out.frames.push_back(std::move(*f));
    }
    co_return out;
  };
  const Outcome out = run(io, task());
  ASSERT_EQ(out.error, "");
  expect_handshake_seen(RelayTransport::Udp);
  ASSERT_EQ(out.frames.size(), 4u);
  EXPECT_EQ(out.frames[0].kind, 0);
  EXPECT_EQ(out.frames[0].payload, Bytes(200, 0x33));
  EXPECT_EQ(out.frames[1].kind, 1);
  EXPECT_EQ(out.frames[1].path_id, 1);
  EXPECT_EQ(out.frames[2].kind, 3);
  EXPECT_EQ(std::string(out.frames[2].payload.begin(), out.frames[2].payload.end()), "DRAINING");
  EXPECT_EQ(out.frames[3].kind, 6);
  const auto at_relay = relay.wait_for_frames(1);
  ASSERT_EQ(at_relay.size(), 1u);
  EXPECT_EQ(at_relay[0].frame.payload, Bytes(200, 0x33));
}

TEST_F(Fixture, UdpReplyUnderWrongPskOrCorruptFailsTheRead) {
  for (HandshakeReply mode : {HandshakeReply::WrongPsk, HandshakeReply::CorruptDatagram}) {
    relay.set_handshake_reply(mode);
    auto task = [&]() -> asio::awaitable<bool> {
      asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      sock.connect(relay.udp_endpoint());
      auto init = crypto::build_noise_handshake(client.span(), relay.public_key(), psk.span(), kCid, token);
      co_await sock.async_send(asio::buffer(init->message), asio::use_awaitable);
      std::array<std::uint8_t, 2048> buf{};
      const std::size_t n = co_await sock.async_receive(asio::buffer(buf), asio::use_awaitable);
      co_return crypto::read_noise_reply(std::move(init->state), {buf.data(), n}).has_value();
    };
    EXPECT_FALSE(run(io, task()));
  }
}

// ---- WebSocket ----

TEST_F(Fixture, WebSocketHandshakeAndDataExchange) {
  struct Outcome {
    std::string error;
    std::vector<crypto::OpenedFrame> frames;
    bool ended = false;
  };
  auto task = [&]() -> asio::awaitable<Outcome> {
    auto hs = co_await websocket_handshake(io.get_executor(), relay.websocket_endpoint(), inputs(), kReplyWait);
    if (!hs) co_return Outcome{hs.error().text, {}};
    auto state = crypto::TunnelCryptoState::for_initiator(kCid, hs->keys);
    auto& ws = *hs->transport;
    Outcome out;
    std::array<std::uint8_t, kMaxReceiveFrame> buf{};
    auto open_next = [&]() -> asio::awaitable<bool> {
      const std::size_t n = co_await ws.receive(buf);
      auto f = crypto::check_inbound_header(state, {buf.data(), n});
      if (!f) {
        out.error = crypto::to_string(f.error());
        co_return false;
      }
      out.frames.push_back(std::move(*f));
      co_return true;
    };
    auto frame = crypto::make_data_frame(state, 0, 0, Bytes(64, 0x44));
    if (auto sent = co_await ws.send(*frame); !sent) co_return Outcome{sent.error().text, {}};
    if (!co_await open_next()) co_return out;
    // A text message between frames is skipped.
    relay.send_text("ignored");
    relay.send_ping(0, ping_payload());
    if (!co_await open_next()) co_return out;
    relay.send_draining();
    relay.send_close();
    if (!co_await open_next() || !co_await open_next()) co_return out;
    // The relay closes the connection: length 0 once, then the transport counts as ended.
    relay.close_connection();
    const std::size_t last = co_await ws.receive(buf);
    if (last != 0) out.error = "expected the end of the stream";
    out.ended = ws.ended();
    co_return out;
  };
  const Outcome out = run(io, task());
  ASSERT_EQ(out.error, "");
  expect_handshake_seen(RelayTransport::WebSocket);
  ASSERT_EQ(out.frames.size(), 4u);
  EXPECT_EQ(out.frames[0].payload, Bytes(64, 0x44));
  EXPECT_EQ(out.frames[1].kind, 1);
  EXPECT_EQ(out.frames[2].kind, 3);
  EXPECT_EQ(out.frames[3].kind, 6);
  EXPECT_TRUE(out.ended);
}

TEST_F(Fixture, WebSocketCutsLongMessagesAndParksAfterTheEnd) {
  auto task = [&]() -> asio::awaitable<std::vector<std::size_t>> {
    auto hs = co_await websocket_handshake(io.get_executor(), relay.websocket_endpoint(), inputs(), kReplyWait);
    std::vector<std::size_t> lengths;
    if (!hs) co_return lengths;
    std::array<std::uint8_t, kMaxReceiveFrame> buf{};
    relay.send_raw(Bytes(70'000, 0x55));
    lengths.push_back(co_await hs->transport->receive(buf));
    relay.close_connection();
    lengths.push_back(co_await hs->transport->receive(buf));
    // An ended transport does not complete again: the timer wins the race.
    asio::steady_timer t(io, 50ms);
    auto r = co_await (hs->transport->receive(buf) || t.async_wait(asio::use_awaitable));
    lengths.push_back(r.index());
    co_return lengths;
  };
  const auto lengths = run(io, task());
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[0], 65'535u);
  EXPECT_EQ(lengths[1], 0u);
  EXPECT_EQ(lengths[2], 1u);  // the timer
}

// ---- MASQUE ----

TEST_F(Fixture, MasqueHandshakeAndDataExchange) {
  const asio::ip::udp::endpoint primary(asio::ip::make_address("203.0.113.7"), 41100);
  struct Outcome {
    std::string error;
    std::vector<crypto::OpenedFrame> frames;
  };
  auto task = [&]() -> asio::awaitable<Outcome> {
    auto hs = co_await masque_handshake(io.get_executor(), relay.masque_endpoint(), primary, inputs(), kReplyWait);
    if (!hs) co_return Outcome{hs.error().text, {}};
    auto state = crypto::TunnelCryptoState::for_initiator(kCid, hs->keys);
    auto& m = *hs->transport;
    Outcome out;
    std::array<std::uint8_t, kMaxReceiveFrame> buf{};
    auto frame = crypto::make_data_frame(state, 1, 0, Bytes(1200, 0x66));
    if (auto sent = co_await m.send(*frame); !sent) co_return Outcome{sent.error().text, {}};
    auto ping = crypto::make_ping_frame(state, 0, ping_payload());
    if (auto sent = co_await m.send(*ping); !sent) co_return Outcome{sent.error().text, {}};
    relay.send_draining();
    for (int i = 0; i < 3; ++i) {
      auto n = co_await m.receive(buf);
      if (!n) co_return Outcome{n.error().text, {}};
      auto f = crypto::check_inbound_header(state, {buf.data(), *n});
      if (!f) co_return Outcome{crypto::to_string(f.error()), {}};
      out.frames.push_back(std::move(*f));
    }
    co_return out;
  };
  const Outcome out = run(io, task());
  ASSERT_EQ(out.error, "");
  expect_handshake_seen(RelayTransport::Masque);
  ASSERT_EQ(out.frames.size(), 3u);
  // Echoed data, the pong for our ping, and the drain notice (their order on the stream is the relay's).
  std::vector<int> kinds;
  for (const auto& f : out.frames) kinds.push_back(f.kind);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<int>{0, 2, 3}));
  const auto requests = relay.masque_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], masque_request(primary, relay.masque_endpoint()));
  EXPECT_TRUE(requests[0].starts_with("CONNECT /v1/masque/udp/203.0.113.7/41100 HTTP/1.1\r\nHost: 127.0.0.1:"));
}

TEST_F(Fixture, MasqueStreamEnds) {
  struct Row {
    const char* what;
    Bytes raw;  // sent by the relay after the handshake; empty: the relay closes the stream
    std::string reason;
  };
  const Row rows[] = {
      {"malformed capsule at the front",
       {0x00, 0x00, 0x00, 0x05, 0x00, 1, 2, 3, 4},
       "malformed capsule: malformed context_id in capsule"},
      {"capsule beyond the buffer cap",
       {0x00, 0xC0, 0, 0, 0, 0, 0x10, 0, 0},
       "malformed capsule: capsule larger than the buffer limit"},
      {"end of stream", {}, "end of stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto task = [&]() -> asio::awaitable<std::string> {
      auto hs = co_await masque_handshake(io.get_executor(), relay.masque_endpoint(), relay.udp_endpoint(), inputs(),
                                          kReplyWait);
      if (!hs) co_return "handshake: " + hs.error().text;
      std::array<std::uint8_t, kMaxReceiveFrame> buf{};
      if (row.raw.empty()) {
        relay.close_connection();
      } else {
        relay.send_raw(row.raw);
      }
      auto n = co_await hs->transport->receive(buf);
      if (!n || *n != 0 || !hs->transport->ended()) co_return std::string("not ended");
      // Later reads wait instead of spinning.
      asio::steady_timer t(io, 50ms);
      auto r = co_await (hs->transport->receive(buf) || t.async_wait(asio::use_awaitable));
      if (r.index() != 1) co_return std::string("receive completed after the end");
      co_return hs->transport->end_reason();
    };
    EXPECT_EQ(run(io, task()), row.reason);
  }
}

// A session loop races the fallback receive against its other events every round: a receive that loses
// the race must leave the transport working.
TEST_F(Fixture, CancelledReceivesLoseNothing) {
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    std::array<std::uint8_t, kMaxReceiveFrame> buf{};
    auto race = [&](auto& transport) -> asio::awaitable<bool> {
      asio::steady_timer t(io, 30ms);
      auto r = co_await (transport.receive(buf) || t.async_wait(asio::use_awaitable));
      co_return r.index() == 1;
    };
    auto ws = co_await websocket_handshake(io.get_executor(), relay.websocket_endpoint(), inputs(), kReplyWait);
    if (!ws) co_return got;
    auto ws_state = crypto::TunnelCryptoState::for_initiator(kCid, ws->keys);
    for (int i = 0; i < 3; ++i) got.push_back((co_await race(*ws->transport)) ? "timer" : "frame");
    relay.send_data(0, Bytes{1, 2, 3});
    const std::size_t n = co_await ws->transport->receive(buf);
    auto f = crypto::check_inbound_header(ws_state, {buf.data(), n});
    got.push_back(f ? "ws data" : crypto::to_string(f.error()));

    auto mq = co_await masque_handshake(io.get_executor(), relay.masque_endpoint(), relay.udp_endpoint(), inputs(),
                                        kReplyWait);
    if (!mq) co_return got;
    auto mq_state = crypto::TunnelCryptoState::for_initiator(kCid, mq->keys);
    for (int i = 0; i < 3; ++i) got.push_back((co_await race(*mq->transport)) ? "timer" : "frame");
    relay.send_data(0, Bytes{4, 5, 6});
    auto m = co_await mq->transport->receive(buf);
    if (!m) {
      got.push_back(m.error().text);
    } else {
      auto g = crypto::check_inbound_header(mq_state, {buf.data(), *m});
      got.push_back(g ? "masque data" : crypto::to_string(g.error()));
    }
    co_return got;
  };
  EXPECT_EQ(run(io, task()),
            (std::vector<std::string>{"timer", "timer", "timer", "ws data", "timer", "timer", "timer", "masque data"}));
}

// ---- Handshake failures over the stream transports ----

TEST_F(Fixture, FallbackHandshakeFailures) {
  struct Row {
    HandshakeReply reply;
    TransportError::Kind kind;
  };
  const Row rows[] = {
      {HandshakeReply::Silent, TransportError::Kind::Timeout},
      {HandshakeReply::WrongPsk, TransportError::Kind::Handshake},
      {HandshakeReply::CorruptDatagram, TransportError::Kind::Handshake},
  };
  for (const Row& r : rows) {
    relay.set_handshake_reply(r.reply);
    SCOPED_TRACE(static_cast<int>(r.reply));
    auto ws = run(io, [&]() -> asio::awaitable<std::optional<TransportError>> {
      auto hs = co_await websocket_handshake(io.get_executor(), relay.websocket_endpoint(), inputs(), kSilentWait);
      if (hs) co_return std::nullopt;
      co_return hs.error();
    }());
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->kind, r.kind) << ws->text;
    auto mq = run(io, [&]() -> asio::awaitable<std::optional<TransportError>> {
      auto hs = co_await masque_handshake(io.get_executor(), relay.masque_endpoint(), relay.udp_endpoint(), inputs(),
                                          kSilentWait);
      if (hs) co_return std::nullopt;
      co_return hs.error();
    }());
    ASSERT_TRUE(mq);
    EXPECT_EQ(mq->kind, r.kind) << mq->text;
    if (r.kind == TransportError::Kind::Handshake) {
      EXPECT_TRUE(mq->text.starts_with("cryptographic error: noise protocol error: ")) << mq->text;
    }
  }
}

// The scenario a session start meets: UDP stays silent, the fallbacks answer; then WebSocket is gone
// and only MASQUE is left.
TEST_F(Fixture, SilentUdpWithAnsweringFallbacks) {
  relay.set_handshake_reply(RelayTransport::Udp, HandshakeReply::Silent);
  auto udp_answered = run(io, [&]() -> asio::awaitable<bool> {
    asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sock.connect(relay.udp_endpoint());
    auto init = crypto::build_noise_handshake(client.span(), relay.public_key(), psk.span(), kCid, token);
    co_await sock.async_send(asio::buffer(init->message), asio::use_awaitable);
    std::array<std::uint8_t, 2048> buf{};
    asio::steady_timer t(io, kSilentWait);
    auto r = co_await (sock.async_receive(asio::buffer(buf), asio::use_awaitable) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(udp_answered);
  ASSERT_TRUE(relay.wait_for_handshakes(1));

  auto ws = run(io, [&]() -> asio::awaitable<std::string> {
    auto hs = co_await websocket_handshake(io.get_executor(), relay.websocket_endpoint(), inputs(), kReplyWait);
    co_return hs ? std::string() : hs.error().text;
  }());
  EXPECT_EQ(ws, "");

  relay.stop_websocket();
  auto refused = run(io, [&]() -> asio::awaitable<std::optional<TransportError>> {
    auto hs = co_await websocket_handshake(io.get_executor(), relay.websocket_endpoint(), inputs(), kReplyWait);
    if (hs) co_return std::nullopt;
    co_return hs.error();
  }());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, TransportError::Kind::Open);
  auto mq = run(io, [&]() -> asio::awaitable<std::string> {
    auto hs = co_await masque_handshake(io.get_executor(), relay.masque_endpoint(), relay.udp_endpoint(), inputs(),
                                        kReplyWait);
    co_return hs ? std::string() : hs.error().text;
  }());
  EXPECT_EQ(mq, "");
  const auto seen = relay.handshakes();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].transport, RelayTransport::Udp);
  EXPECT_EQ(seen[1].transport, RelayTransport::WebSocket);
  EXPECT_EQ(seen[2].transport, RelayTransport::Masque);
}

TEST_F(Fixture, OpenFailuresNameTheTransport) {
  // A port on loopback with nothing listening: bind one, read its number, close it.
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto dead = probe.local_endpoint();
  probe.close();
  auto ws = run(io, [&]() -> asio::awaitable<std::optional<TransportError>> {
    auto hs = co_await websocket_handshake(io.get_executor(), dead, inputs(), kSilentWait);
    if (hs) co_return std::nullopt;
    co_return hs.error();
  }());
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->kind, TransportError::Kind::Open);
  auto mq = run(io, [&]() -> asio::awaitable<std::optional<TransportError>> {
    auto hs = co_await masque_handshake(io.get_executor(), dead, relay.udp_endpoint(), inputs(), kSilentWait);
    if (hs) co_return std::nullopt;
    co_return hs.error();
  }());
  ASSERT_TRUE(mq);
  EXPECT_EQ(mq->kind, TransportError::Kind::Open);
  EXPECT_TRUE(mq->text.starts_with("MASQUE TCP connect failed: ")) << mq->text;
}

}  // namespace
}  // namespace tervik::tunnel
