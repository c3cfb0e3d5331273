#pragma once
// The WebSocket fallback: a plain-TCP WebSocket client at ws://{fallback}/v1/tunnel/ws, one tunnel frame
// per binary message. Beast stays inside the .cpp.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/bytes.hpp"
#include "common/task_group.hpp"
#include "crypto/noise_handshake.hpp"
#include "tunnel/transport.hpp"

namespace tervik::tunnel {

/// Used from one thread (or strand) at a time.
class WebSocketTransport {
 public:
  ~WebSocketTransport();
  WebSocketTransport(const WebSocketTransport&) = delete;
  WebSocketTransport& operator=(const WebSocketTransport&) = delete;

  /// TCP connect and the standard client handshake at the tunnel path. Errors: Open with the library's
  /// text. No time limit of its own (the caller bounds it if it wants to).
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketTransport>, TransportError>> open(
      boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint fallback);

  /// One binary message. Errors: Send, "WS send error: {}".
  [[nodiscard]] boost::asio::awaitable<std::expected<void, TransportError>> send(ByteSpan frame);

  /// The next binary message, its first up to out.size() bytes copied into `out`; gives that length.
  /// Text, ping and pong messages are skipped; a read error is discarded and the next message taken,
  /// but kMaxConsecutiveReadErrors failures in a row, a close message or the end of the stream end the
  /// transport: the length 0 is delivered once, and later calls wait until they are cancelled or the
  /// transport is closed, so an ended transport never makes its reader spin. Never fails.
  /// Safe to cancel (e.g. by racing it against other events): messages are read by a reader task of the
  /// transport's own, started by the first call, and wait in a short queue, so a cancelled call loses
  /// nothing and leaves the connection intact.
  [[nodiscard]] boost::asio::awaitable<std::size_t> receive(MutableByteSpan out);

  /// During a handshake: the first binary message within `timeout`; pings are answered meanwhile.
  /// Errors: Timeout for the time-out, a text, pong or close message, the end of the stream or a read error.
  [[nodiscard]] boost::asio::awaitable<std::expected<Bytes, TransportError>> receive_handshake_reply(
      std::chrono::steady_clock::duration timeout);

  [[nodiscard]] bool ended() const noexcept;
  /// Closes the connection (no close handshake); pending operations end, and so does the reader task.
  void close() noexcept;

  struct Impl;  // opaque: keeps Beast out of this header

 private:
  explicit WebSocketTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  TaskGroup reader_;  // the reader task of receive(); cancelled when the transport goes
};

struct WebSocketHandshake {
  std::unique_ptr<WebSocketTransport> transport;
  crypto::TransportKeys keys;
};

/// The Noise handshake over a new WebSocket: open, send a fresh message 1 as one binary message, wait at
/// most `timeout` for the reply, read it and split. Errors: Open (caller tries MASQUE), Handshake (message
/// 1 or the reply), Send "WS send failed: {}", Timeout.
[[nodiscard]] boost::asio::awaitable<std::expected<WebSocketHandshake, TransportError>> websocket_handshake(
    boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint fallback, const HandshakeInputs& inputs,
    std::chrono::steady_clock::duration timeout);

}  // namespace tervik::tunnel
