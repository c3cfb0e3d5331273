#pragma once
// The one small interface the relay-session code sees of a QUIC connection. The ngtcp2-backed implementation lives
// in ngtcp2_connection.*; tests may put an in-memory twin behind it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "quic/quic_error.hpp"

namespace tervik::quic {

namespace asio = boost::asio;

/// What the TLS handshake settled, for an established connection.
struct HandshakeData {
  std::optional<std::string> protocol;     // negotiated application protocol
  std::optional<std::string> server_name;  // the name the client verified the relay certificate against
};

/// One bidirectional stream. Operations may be called from any thread.
class QuicStream {
 public:
  virtual ~QuicStream() = default;
  /// Queues all bytes for sending; they are kept until acknowledged.
  /// Errors: the stream or the connection is closed (the transport's text).
  [[nodiscard]] virtual std::expected<void, QuicError> write_all(ByteSpan data) = 0;
  /// Ends the send side after the queued bytes.
  [[nodiscard]] virtual std::expected<void, QuicError> finish() = 0;
  /// Waits for the receive side's end. Errors: more than `limit` bytes ("stream reply exceeds the read limit"),
  /// a reset by the peer, the connection closing.
  [[nodiscard]] virtual asio::awaitable<std::expected<Bytes, QuicError>> read_to_end(std::size_t limit) = 0;
  /// Gives up both directions (after a time-out); the peer sees a reset.
  virtual void abandon() noexcept = 0;
};

/// What one batch send did. Datagrams over max_datagram_size() are left out and the others still go, in order.
struct DatagramBatchResult {
  std::size_t queued = 0;                    // datagrams queued for sending
  std::size_t too_large = 0;                 // datagrams left out as too large
  std::size_t first_too_large = SIZE_MAX;    // index of the first of them in the batch
  std::optional<QuicError> too_large_error;  // "datagram too large" when any was left out
};

/// One QUIC connection. Every member may be called from any thread; awaiting members may be cancelled.
class QuicConnection {
 public:
  virtual ~QuicConnection() = default;

  /// None until the handshake has completed.
  [[nodiscard]] virtual std::optional<HandshakeData> handshake_data() const = 0;
  /// DER of the first certificate the peer presented.
  /// Errors: "missing mTLS identity" (no certificate identity), "empty mTLS identity" (an empty list).
  [[nodiscard]] virtual std::expected<Bytes, QuicError> peer_leaf_certificate() const = 0;

  /// Largest datagram payload the connection can carry now; none when the peer takes no datagrams.
  [[nodiscard]] virtual std::optional<std::size_t> max_datagram_size() const = 0;
  /// Free bytes of the datagram send buffer.
  [[nodiscard]] virtual std::size_t datagram_send_buffer_space() const = 0;
  /// Queues one datagram. Errors: the connection is closed, the peer takes no datagrams, too large.
  [[nodiscard]] virtual std::expected<void, QuicError> send_datagram(ByteSpan datagram) = 0;
  /// Queues several datagrams and sends them together: small ones share packets, and the packets leave in as few
  /// socket calls as the system allows. Errors (nothing was queued): the connection is closed, not established, or
  /// the peer takes no datagrams. This default sends them one by one.
  [[nodiscard]] virtual std::expected<DatagramBatchResult, QuicError> send_datagrams(
      std::span<const ByteSpan> datagrams) {
    DatagramBatchResult result;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      auto r = send_datagram(datagrams[i]);
      if (r) {
        ++result.queued;
      } else if (r.error().kind == QuicErrorKind::DatagramTooLarge) {
        if (result.too_large++ == 0) {
          result.first_too_large = i;
          result.too_large_error = r.error();
        }
      } else if (result.queued == 0 && result.too_large == 0) {
        return std::unexpected(r.error());
      } else {
        break;
      }
    }
    return result;
  }
  /// Waits for the next received datagram and swaps it into `buffer` (whose old storage is recycled).
  /// Errors: the connection's close reason. One consumer at a time.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, QuicError>> receive_datagram(Bytes& buffer) = 0;

  /// UDP datagrams received on this connection so far (every packet from the peer: data, acknowledgements,
  /// keep-alive answers). Monotone; a path that sees it stand still is hearing nothing from its relay.
  [[nodiscard]] virtual std::uint64_t received_udp_datagrams() const = 0;
  /// How long ago the last of them arrived, on the connection's own clock; zero before the first. Read after
  /// received_udp_datagrams, it is never older than the datagram that count includes last.
  [[nodiscard]] virtual std::chrono::nanoseconds since_last_received() const = 0;

  /// `hook` runs after each read of the connection's packets (one call for everything one read took), on the
  /// thread that read them and outside the connection's locks, until another replaces it: quick, never blocking, it
  /// tells a watcher of received_udp_datagrams that the count moved without that watcher polling. Connections that
  /// read nothing of their own ignore it.
  virtual void set_heard_hook(std::function<void()> hook) { (void)hook; }

  /// Smoothed round-trip estimate; zero before the first sample.
  [[nodiscard]] virtual std::chrono::nanoseconds rtt() const = 0;
  /// Opens a bidirectional stream, waiting while the peer allows none. Errors: the connection is closed.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::shared_ptr<QuicStream>, QuicError>> open_bi() = 0;

  /// None while open; the reason once closed by either side or by the idle time-out.
  [[nodiscard]] virtual std::optional<QuicError> close_reason() const = 0;
  /// Closes with an application error code and reason bytes.
  virtual void close(std::uint64_t app_code, std::string_view reason) = 0;
};

}  // namespace tervik::quic
