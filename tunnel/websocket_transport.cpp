// The only file of the service that includes Beast.
#include "tunnel/websocket_transport.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstring>
#include <deque>

#include "common/wakeup.hpp"
#include "tunnel/masque_request.hpp"

namespace tervik::tunnel {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool stream_is_gone(const boost::system::error_code& ec) noexcept {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout;
}

}  // namespace

// Messages read ahead of receive() calls; the reader pauses while this many wait.
constexpr std::size_t kMaxQueuedMessages = 64;

struct WebSocketTransport::Impl {
  explicit Impl(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  Wakeup arrived;  // notified by the reader when a message or the end arrives, and by close()
  Wakeup room;     // notified by the consumer when the queue has room again, and by close()
  std::deque<Bytes> queue;
  bool reader_started = false;
  bool ended = false;
  bool closed = false;
  bool end_reported = false;
  int consecutive_errors = 0;
  bool unexpected_control = false;  // a pong or close seen while waiting for the handshake reply
};

namespace {

// Reads messages for receive() until the stream ends. Runs as its own task so that a cancelled receive()
// never cancels a WebSocket read, which would leave the stream unusable.
asio::awaitable<void> read_messages(std::shared_ptr<WebSocketTransport::Impl> s) {
  while (!s->ended) {
    // Paused while the queue is full; a close ends the pause, and the read below then fails.
    co_await s->room.until([&s] { return s->queue.size() < kMaxQueuedMessages || s->closed; });
    s->buffer.clear();
    auto [ec, n] = co_await s->ws.async_read(s->buffer, kTuple);
    (void)n;
    if (ec) {
      if (stream_is_gone(ec) || ++s->consecutive_errors >= kMaxConsecutiveReadErrors) s->ended = true;
    } else {
      s->consecutive_errors = 0;
      if (s->ws.got_text()) continue;
      const auto data = s->buffer.data();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      s->queue.emplace_back(p, p + std::min(data.size(), kMaxReceiveFrame));
    }
    s->arrived.notify();
  }
  s->arrived.notify();
}

}  // namespace

WebSocketTransport::WebSocketTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketTransport::~WebSocketTransport() {
  close();
}

asio::awaitable<std::expected<std::unique_ptr<WebSocketTransport>, TransportError>> WebSocketTransport::open(
    asio::any_io_executor executor, tcp::endpoint fallback) {
  tcp::socket socket(executor);
  auto [cerr] = co_await socket.async_connect(fallback, kTuple);
  if (cerr) co_return std::unexpected(TransportError{TransportError::Kind::Open, cerr.message()});
  socket.set_option(tcp::no_delay(true));
  auto impl = std::make_shared<Impl>(std::move(socket));
  impl->ws.binary(true);
  const std::string host = endpoint_text(fallback.address(), fallback.port());
  auto [herr] = co_await impl->ws.async_handshake(host, std::string(kWebSocketPath), kTuple);
  if (herr) co_return std::unexpected(TransportError{TransportError::Kind::Open, herr.message()});
  co_return std::unique_ptr<WebSocketTransport>(new WebSocketTransport(std::move(impl)));
}

asio::awaitable<std::expected<void, TransportError>> WebSocketTransport::send(ByteSpan frame) {
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(frame.data(), frame.size()), kTuple);
  (void)n;
  if (ec) {
    co_return std::unexpected(
        TransportError{TransportError::Kind::Send, fmt::format("WS send error: {}", ec.message())});
  }
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::size_t> WebSocketTransport::receive(MutableByteSpan out) {
  Impl& s = *impl_;
  if (!s.reader_started && !s.ended) {
    s.reader_started = true;
    (void)reader_.spawn(s.ws.get_executor(), read_messages(impl_));
  }
  for (;;) {
    const std::uint64_t seen = s.arrived.count();
    if (!s.queue.empty()) {
      const Bytes& m = s.queue.front();
      const std::size_t len = std::min(out.size(), m.size());
      if (len > 0) std::memcpy(out.data(), m.data(), len);
      s.queue.pop_front();
      s.room.notify();
      co_return len;
    }
    if (s.ended) {
      if (!s.end_reported) {
        s.end_reported = true;
        co_return std::size_t{0};
      }
      (void)co_await s.arrived.until([&s] { return s.closed; });  // or until cancelled
      co_return std::size_t{0};
    }
    if (!co_await s.arrived.wait(seen)) co_return std::size_t{0};  // cancelled
  }
}

asio::awaitable<std::expected<Bytes, TransportError>> WebSocketTransport::receive_handshake_reply(
    std::chrono::steady_clock::duration timeout) {
  Impl& s = *impl_;
  auto fail = [&](std::string why) -> std::expected<Bytes, TransportError> {
    s.ended = true;
    return std::unexpected(TransportError{TransportError::Kind::Timeout, std::move(why)});
  };
  s.unexpected_control = false;
  // Pings are answered by the stream itself; a pong or a close ends the wait.
  s.ws.control_callback([&s](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) {
      s.unexpected_control = true;
      beast::get_lowest_layer(s.ws).cancel();
    }
  });
  beast::get_lowest_layer(s.ws).expires_after(timeout);
  s.buffer.clear();
  auto [ec, n] = co_await s.ws.async_read(s.buffer, kTuple);
  (void)n;
  beast::get_lowest_layer(s.ws).expires_never();
  s.ws.control_callback();
  if (s.unexpected_control) co_return fail("pong or close message during the handshake");
  if (ec) co_return fail(ec == beast::error::timeout ? std::string("handshake time-out") : ec.message());
  if (s.ws.got_text()) co_return fail("text message during the handshake");
  const auto data = s.buffer.data();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  co_return Bytes(p, p + data.size());
}

bool WebSocketTransport::ended() const noexcept {
  return impl_->ended;
}

void WebSocketTransport::close() noexcept {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->closed = true;
  impl_->arrived.notify();
  impl_->room.notify();
}

asio::awaitable<std::expected<WebSocketHandshake, TransportError>> websocket_handshake(
    asio::any_io_executor executor, tcp::endpoint fallback, const HandshakeInputs& inputs,
    std::chrono::steady_clock::duration timeout) {
  auto transport = co_await WebSocketTransport::open(executor, fallback);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto init = start_handshake(inputs);
  if (!init) co_return std::unexpected(std::move(init.error()));
  auto sent = co_await (*transport)->send(init->message);
  if (!sent) {
    co_return std::unexpected(TransportError{
        TransportError::Kind::Send, "WS send failed: " + sent.error().text.substr(sizeof("WS send error: ") - 1)});
  }
  auto reply = co_await (*transport)->receive_handshake_reply(timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto keys = finish_handshake(std::move(*init), *reply);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return WebSocketHandshake{std::move(*transport), std::move(*keys)};
}

}  // namespace tervik::tunnel
