#pragma once
// A fake relay on 127.0.0.1 speaking all three tunnel transports: UDP, WebSocket at /v1/tunnel/ws and the
// CONNECT-UDP capsule stream. It is the Noise responder holding the relay key and the session PSK, opens
// and seals frames with its own replay window, answers Pings with Pongs and echoes Data frames, and can
// be scripted to stay silent, reply under a wrong PSK or with a corrupt datagram, and to send Ping,
// Pong, Control "DRAINING", Close and raw bytes. It runs its own I/O thread; every method is thread-safe.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "crypto/keypair.hpp"
#include "crypto/tunnel_crypto.hpp"

namespace tervik::testing {

enum class RelayTransport : std::uint8_t { Udp, WebSocket, Masque };

/// How the relay answers the next handshakes.
enum class HandshakeReply : std::uint8_t {
  Normal,           // message 2 under the right PSK
  Silent,           // no answer at all
  WrongPsk,         // message 2 under another PSK: the service's read fails
  CorruptDatagram,  // 48 random bytes
};

struct HandshakeSeen {
  RelayTransport transport;
  std::uint64_t connection_id;
  Bytes session_token;
};

struct ReceivedFrame {
  RelayTransport transport;
  crypto::OpenedFrame frame;
};

class FakeRelay {
 public:
  /// Listens on `bind` (127.0.0.1 unless a test's own network namespace gives another address).
  FakeRelay(const Secret<32>& relay_private, const Secret<32>& psk,
            const boost::asio::ip::address& bind = boost::asio::ip::make_address("127.0.0.1"));
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  [[nodiscard]] const crypto::PublicKey& public_key() const noexcept;
  [[nodiscard]] boost::asio::ip::udp::endpoint udp_endpoint() const;
  [[nodiscard]] boost::asio::ip::tcp::endpoint websocket_endpoint() const;
  [[nodiscard]] boost::asio::ip::tcp::endpoint masque_endpoint() const;

  /// How later handshakes are answered: on every transport, or only on `transport` (e.g. silent on UDP
  /// and normal on the fallbacks, so that a client has to fall back).
  void set_handshake_reply(HandshakeReply reply);
  void set_handshake_reply(RelayTransport transport, HandshakeReply reply);
  /// Stops accepting WebSocket connections: later connection attempts are refused.
  void stop_websocket();
  /// Echo each received Data frame back as a Data frame (on by default).
  void set_echo_data(bool echo);
  /// Forward each Data frame whose payload starts with a game server's IPv4 address and port (6 bytes) to that
  /// server from a socket of the relay, and send the server's answers back as Data frames with the same prefix,
  /// as a relay does for a game whose server it learns from the traffic. Off by default; it takes precedence over
  /// echo.
  void set_forward_data(bool forward);

  /// Waits (bounded by `max_wait` as a hang guard only) until at least `n` handshake messages 1 were
  /// read; gives whether they were.
  bool wait_for_handshakes(std::size_t n, std::chrono::milliseconds max_wait = std::chrono::seconds(10));
  [[nodiscard]] std::vector<HandshakeSeen> handshakes() const;
  /// Waits until at least `n` frames were opened; gives all opened so far.
  std::vector<ReceivedFrame> wait_for_frames(std::size_t n,
                                             std::chrono::milliseconds max_wait = std::chrono::seconds(10));
  /// Frames that failed the receive checks, with the error texts.
  [[nodiscard]] std::vector<std::string> rejected_frames() const;
  /// The bytes a MASQUE client sent before its first capsule (the CONNECT request), per connection.
  [[nodiscard]] std::vector<std::string> masque_requests() const;

  // Scripted sends on the current session: the last handshake completed with the right PSK.
  void send_ping(std::uint16_t path_id, const std::array<std::uint8_t, 8>& payload);
  void send_pong(std::uint16_t path_id, const std::array<std::uint8_t, 8>& payload);
  void send_draining();
  void send_close();
  void send_data(std::uint16_t path_id, ByteSpan payload);
  /// Unchanged bytes as one datagram / binary message; on MASQUE raw stream bytes (no capsule).
  void send_raw(ByteSpan bytes);
  /// WebSocket only: a text message.
  void send_text(std::string text);
  /// Closes the current session's connection (WebSocket: a close message; MASQUE: the TCP stream).
  void close_connection();
  /// As a relay that restarts with the same key: every session's keys are lost, so later frames of those
  /// sessions are refused, until a client handshakes again. `away`: until come_back(), nothing is answered at
  /// all (handshakes included), as while the relay is down.
  void forget_sessions(bool away = false);
  void come_back();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervik::testing
