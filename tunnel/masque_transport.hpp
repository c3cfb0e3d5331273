#pragma once
// The MASQUE fallback: a TCP stream opened with the CONNECT-UDP request, then HTTP Datagram capsules in
// both directions, one tunnel frame each. No HTTP response is read: the relay's bytes are capsules.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/bytes.hpp"
#include "common/wakeup.hpp"
#include "crypto/noise_handshake.hpp"
#include "tunnel/capsule.hpp"
#include "tunnel/transport.hpp"

namespace tervik::tunnel {

struct MasqueHandshake;

/// Used from one thread (or strand) at a time.
class MasqueTransport {
 public:
  MasqueTransport(const MasqueTransport&) = delete;
  MasqueTransport& operator=(const MasqueTransport&) = delete;

  /// TCP connect to the fallback endpoint and the request naming `relay` as target. Errors: Open with
  /// "MASQUE TCP connect failed: {}", Send with "MASQUE HTTP request failed: {}".
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::unique_ptr<MasqueTransport>, TransportError>> connect(
      boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint fallback,
      boost::asio::ip::udp::endpoint relay);

  /// One capsule, written whole. Errors: Send, "MASQUE send error: {}".
  [[nodiscard]] boost::asio::awaitable<std::expected<void, TransportError>> send(ByteSpan frame);

  /// The next datagram payload, its first up to out.size() bytes copied into `out`; gives that length.
  /// Reads 4096-byte chunks while no complete datagram capsule is buffered. The end of the stream gives
  /// 0. Errors: Receive "MASQUE read error: {}". The transport ends (ended() true) at the end of the
  /// stream, on a read error that leaves the stream unusable or kMaxConsecutiveReadErrors failed reads in
  /// a row, on a malformed capsule at the front (it can never be passed) and when the peer sends more
  /// than the capsule buffer may hold; the first call that finds it ended gives 0 (or the error), later
  /// calls wait until they are cancelled so that an ended stream never makes its reader spin.
  /// Safe to cancel: a cancelled call reads nothing and leaves the stream intact.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, TransportError>> receive(MutableByteSpan out);

  /// During a handshake: the first datagram payload within `timeout`. Errors: Timeout for the time-out,
  /// the end of the stream, a read error or a malformed capsule.
  [[nodiscard]] boost::asio::awaitable<std::expected<Bytes, TransportError>> receive_handshake_reply(
      std::chrono::steady_clock::duration timeout);

  [[nodiscard]] bool ended() const noexcept { return ended_; }
  /// Why the stream ended (empty while it has not).
  [[nodiscard]] const std::string& end_reason() const noexcept { return end_reason_; }
  void close() noexcept;

 private:
  MasqueTransport(boost::asio::ip::tcp::socket socket);
  void end(std::string reason);
  [[nodiscard]] boost::asio::awaitable<void> park();
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_capsule(ByteSpan payload);
  friend boost::asio::awaitable<std::expected<MasqueHandshake, TransportError>> masque_handshake(
      boost::asio::any_io_executor, boost::asio::ip::tcp::endpoint, boost::asio::ip::udp::endpoint,
      const HandshakeInputs&, std::chrono::steady_clock::duration);

  boost::asio::ip::tcp::socket socket_;
  Wakeup closing_;  // notified by close()
  bool closed_ = false;
  CapsuleBuffer buffer_;
  std::array<std::uint8_t, kStreamReadChunk> chunk_{};
  bool ended_ = false;
  bool end_reported_ = false;
  int consecutive_errors_ = 0;
  std::string end_reason_;
};

struct MasqueHandshake {
  std::unique_ptr<MasqueTransport> transport;
  crypto::TransportKeys keys;
};

/// The Noise handshake over a new MASQUE stream: connect, request, a fresh message 1 in one capsule, the
/// reply within `timeout`, read and split. Errors: Open / Send texts of connect, Handshake, Send
/// "MASQUE capsule send failed: {}", Timeout.
[[nodiscard]] boost::asio::awaitable<std::expected<MasqueHandshake, TransportError>> masque_handshake(
    boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint fallback,
    boost::asio::ip::udp::endpoint relay, const HandshakeInputs& inputs, std::chrono::steady_clock::duration timeout);

}  // namespace tervik::tunnel
