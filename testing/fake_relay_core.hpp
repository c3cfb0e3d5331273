#pragma once
// Inside of the fake relay, shared by its transport files (not for tests to include).
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/task_group.hpp"
#include "testing/fake_relay.hpp"

namespace tervik::testing {

/// One client connection (or UDP peer) of the relay.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  /// One tunnel frame or handshake message in the transport's unit.
  virtual void send_message(Bytes message) = 0;
  /// Bytes exactly as given: a datagram, a binary message, or raw stream bytes.
  virtual void send_raw(Bytes bytes) = 0;
  virtual void send_text(std::string) {}
  virtual void close() = 0;

  RelayTransport transport = RelayTransport::Udp;
  bool handshaken = false;
  std::uint64_t generation = 0;  // the relay's generation its keys belong to
  std::optional<crypto::TunnelCryptoState> crypto;
};

struct FakeRelay::Impl {
  Impl(const Secret<32>& relay_private, const Secret<32>& psk, const boost::asio::ip::address& bind);

  // Called on the I/O thread by the transports for every unit a peer sends.
  void on_message(const std::shared_ptr<RelayPeer>& peer, ByteSpan message);
  void on_handshake(const std::shared_ptr<RelayPeer>& peer, ByteSpan message);
  void on_frame(const std::shared_ptr<RelayPeer>& peer, ByteSpan message);
  void seal_and_send(const crypto::InnerFields& inner, ByteSpan payload);
  void run_on_io(std::function<void()> fn);

  Secret<32> relay_private;
  Secret<32> psk;
  crypto::Keypair keypair;

  boost::asio::io_context io;
  boost::asio::ip::udp::socket udp;
  // The relay's own side towards game servers when forwarding.
  boost::asio::ip::udp::socket egress;
  boost::asio::ip::tcp::acceptor ws_acceptor;
  boost::asio::ip::tcp::acceptor masque_acceptor;
  /// Every task of the relay (accept loops, connections, writers); stopped before the I/O thread is.
  TaskGroup tasks;
  std::thread thread;
  // Read once: the acceptors may be closed later.
  boost::asio::ip::udp::endpoint udp_ep;
  boost::asio::ip::tcp::endpoint ws_ep, masque_ep;

  // Owned by the I/O thread.
  std::weak_ptr<RelayPeer> current;
  bool echo_data = true;
  // Raised when the relay forgets its sessions: a peer's keys of an older generation are gone.
  std::uint64_t generation = 0;
  bool away = false;
  bool forward_data = false;
  std::array<HandshakeReply, 3> reply{HandshakeReply::Normal, HandshakeReply::Normal, HandshakeReply::Normal};

  // Shared with test threads.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandshakeSeen> seen;
  std::vector<ReceivedFrame> frames;
  std::vector<std::string> rejected;
  std::vector<std::string> requests;
};

/// Starts the accept loops of the stream transports (each in its own file).
void start_websocket_server(FakeRelay::Impl& relay);
void start_masque_server(FakeRelay::Impl& relay);
void start_udp_server(FakeRelay::Impl& relay);

}  // namespace tervik::testing
