#pragma once
// An in-memory twin of a relay QUIC connection: settable datagram limits and send-buffer space, a record of every
// datagram sent, an injectable send error. For tests of the send, probe and receive rules without sockets.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/quic_connection.hpp"

namespace tervik::testing {

class FakeQuicRelayConnection final : public quic::QuicConnection {
 public:
  // Settings the test changes between steps.
  std::optional<std::size_t> max_datagram;  // what the connection reports now
  std::size_t buffer_space = 32'768;
  std::optional<quic::QuicError> send_error;  // makes send_datagram fail
  std::chrono::nanoseconds rtt_value{0};
  std::optional<quic::QuicError> closed;
  std::uint64_t received = 0;  // what received_udp_datagrams reports
  std::chrono::nanoseconds received_age{0};  // what since_last_received reports

  // Observations.
  std::vector<Bytes> sent;
  int max_datagram_queries = 0;
  std::deque<Bytes> inbound;  // handed out by receive_datagram, then the close reason
  std::function<void()> heard_hook;  // what set_heard_hook left; heard() runs it as a read would

  std::optional<quic::HandshakeData> handshake_data() const override { return std::nullopt; }
  std::expected<Bytes, quic::QuicError> peer_leaf_certificate() const override {
    return std::unexpected(quic::QuicError::of(quic::texts::kMissingIdentity));
  }
  std::optional<std::size_t> max_datagram_size() const override {
    ++const_cast<FakeQuicRelayConnection*>(this)->max_datagram_queries;
    return max_datagram;
  }
  std::size_t datagram_send_buffer_space() const override { return buffer_space; }
  std::expected<void, quic::QuicError> send_datagram(ByteSpan datagram) override {
    if (send_error) return std::unexpected(*send_error);
    sent.emplace_back(datagram.begin(), datagram.end());
    return {};
  }
  boost::asio::awaitable<std::expected<void, quic::QuicError>> receive_datagram(Bytes& buffer) override {
    if (inbound.empty()) co_return std::unexpected(closed.value_or(quic::QuicError::of("closed")));
    buffer = std::move(inbound.front());
    inbound.pop_front();
    co_return std::expected<void, quic::QuicError>{};
  }
  std::uint64_t received_udp_datagrams() const override { return received; }
  std::chrono::nanoseconds since_last_received() const override { return received_age; }
  std::chrono::nanoseconds rtt() const override { return rtt_value; }
  void set_heard_hook(std::function<void()> hook) override { heard_hook = std::move(hook); }
  /// One read's worth of packets: the count moves, the age starts again, the hook runs.
  void heard() {
    received += 1;
    received_age = std::chrono::nanoseconds(0);
    if (heard_hook) heard_hook();
  }
  boost::asio::awaitable<std::expected<std::shared_ptr<quic::QuicStream>, quic::QuicError>> open_bi() override {
    co_return std::unexpected(quic::QuicError::of("no streams on the in-memory twin"));
  }
  std::optional<quic::QuicError> close_reason() const override { return closed; }
  void close(std::uint64_t, std::string_view reason) override {
    closed = quic::QuicError::with(quic::QuicErrorKind::ClosedLocally, std::string(reason));
  }
};

}  // namespace tervik::testing
