#pragma once
// QUIC endpoints on one already-bound UDP socket: UDP I/O, timers and connection-ID routing on Boost.Asio, the
// QUIC state machine and TLS 1.3 from ngtcp2 with GnuTLS. Several connections share the socket; packets are routed
// by the destination connection ID. Client endpoints are what relay sessions use; server endpoints exist for the
// test relays.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quic/quic_connection.hpp"
#include "quic/quic_error.hpp"
#include "quic/relay_client_config.hpp"

namespace tervik::quic {

class EndpointCore;
class NgConnection;

/// What a server endpoint offers its clients.
struct ServerOptions {
  std::shared_ptr<const TlsCredentials> credentials;  // own chain and key; roots that client certificates need
  std::optional<std::string> alpn;                    // none: no application protocol is negotiated
  TransportSettings transport;                        // transport.datagrams off: the peer sees no datagram support
};

/// A server-side connection: the client-facing interface plus accepting the client's streams.
class ServerConnection : public QuicConnection {
 public:
  /// Waits for the next bidirectional stream the client opened. Errors: the connection closed.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::shared_ptr<QuicStream>, QuicError>> accept_bi() = 0;
};

class QuicEndpoint {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<ServerConnection>)>;

  /// Creates a client-only endpoint on a socket the caller has bound (and pinned to its interface); the
  /// configuration becomes the default for connect. Errors: the socket cannot be used (OS text); nothing is kept.
  [[nodiscard]] static std::expected<std::shared_ptr<QuicEndpoint>, QuicError> open_client(
      asio::ip::udp::socket bound_socket, std::shared_ptr<const RelayClientConfig> default_config);
  /// Creates a server endpoint; every accepted connection is handed to on_accept on the endpoint's strand.
  [[nodiscard]] static std::expected<std::shared_ptr<QuicEndpoint>, QuicError> open_server(
      asio::ip::udp::socket bound_socket, ServerOptions options, AcceptHandler on_accept);

  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  /// Connects to `remote` and waits for the handshake. The server name verified against the relay certificate's IP
  /// address entries is the remote's IP address text. Errors: the handshake failed (certificate, TLS alert), the
  /// connection closed; cancelling the wait drops the connection.
  [[nodiscard]] asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, QuicError>> connect(
      asio::ip::udp::endpoint remote, std::shared_ptr<const RelayClientConfig> config = nullptr);

  [[nodiscard]] asio::ip::udp::endpoint local_endpoint() const;
  [[nodiscard]] asio::any_io_executor get_executor() const;
  /// Tests: while on, the endpoint drops every packet it would send or has received, as a path that went dark.
  void set_blackhole_for_test(bool on);
  /// Tests: how many times the endpoint has woken to handle its connections' deadlines (timer or prompt passes).
  [[nodiscard]] std::uint64_t deadline_passes_for_test() const;
  /// Tests: how many times the endpoint has moved its OS timer (a system call each).
  [[nodiscard]] std::uint64_t timer_moves_for_test() const;
  /// Tests: the endpoint's socket calls and the packets they carried, since it opened.
  struct SocketCounts {
    std::uint64_t receive_calls = 0;   // reads, including those that found nothing
    std::uint64_t empty_receives = 0;  // reads that found nothing
    std::uint64_t packets_received = 0;
    std::uint64_t send_calls = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t segmented_sends = 0;  // send calls that handed the kernel runs of packets to cut (UDP GSO)
  };
  [[nodiscard]] SocketCounts socket_counts_for_test() const;
  /// Tests: whether the calling code runs inside the read that woke it: a reader on the endpoint's own thread is
  /// resumed there, right after the read, instead of queueing behind the event loop's next turn.
  [[nodiscard]] static bool reader_resumed_by_read_for_test();
  /// Tests: sends runs of packets one by one from now on, as on a system without UDP segmentation offload.
  void disable_segmented_sends_for_test();
  /// Closes every connection and the socket. Dropping the last handle instead leaves open connections running;
  /// the socket closes after the last of them.
  void close();

 private:
  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core);
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace tervik::quic

namespace tervik::quic {

/// A client-only endpoint on a socket the caller bound (and pinned with platform::bind_unicast_interface); `config`
/// becomes its default client configuration. Errors: the socket's OS error; nothing is kept.
[[nodiscard]] inline std::expected<std::shared_ptr<QuicEndpoint>, QuicError> open_relay_endpoint(
    asio::ip::udp::socket bound_socket, std::shared_ptr<const RelayClientConfig> config) {
  return QuicEndpoint::open_client(std::move(bound_socket), std::move(config));
}

}  // namespace tervik::quic
