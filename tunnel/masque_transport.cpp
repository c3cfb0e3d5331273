#include "tunnel/masque_transport.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/masque_request.hpp"

namespace tervik::tunnel {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Errors after which a TCP stream cannot deliver anything again.
bool stream_is_gone(const boost::system::error_code& ec) noexcept {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected || ec == asio::error::broken_pipe ||
         ec == asio::error::shut_down;
}

}  // namespace

MasqueTransport::MasqueTransport(tcp::socket socket) : socket_(std::move(socket)) {}

asio::awaitable<std::expected<std::unique_ptr<MasqueTransport>, TransportError>> MasqueTransport::connect(
    asio::any_io_executor executor, tcp::endpoint fallback, asio::ip::udp::endpoint relay) {
  tcp::socket socket(executor);
  auto [cerr] = co_await socket.async_connect(fallback, kTuple);
  if (cerr) {
    co_return std::unexpected(
        TransportError{TransportError::Kind::Open, fmt::format("MASQUE TCP connect failed: {}", cerr.message())});
  }
  socket.set_option(tcp::no_delay(true));
  const std::string request = masque_request(relay, fallback);
  auto [werr, n] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (werr) {
    co_return std::unexpected(
        TransportError{TransportError::Kind::Send, fmt::format("MASQUE HTTP request failed: {}", werr.message())});
  }
  co_return std::unique_ptr<MasqueTransport>(new MasqueTransport(std::move(socket)));
}

asio::awaitable<std::expected<void, TransportError>> MasqueTransport::send(ByteSpan frame) {
  const auto ec = co_await write_capsule(frame);
  if (ec) {
    co_return std::unexpected(
        TransportError{TransportError::Kind::Send, fmt::format("MASQUE send error: {}", ec.message())});
  }
  co_return std::expected<void, TransportError>{};
}

void MasqueTransport::end(std::string reason) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> MasqueTransport::park() {
  (void)co_await closing_.until([this] { return closed_; });  // or until cancelled
}

asio::awaitable<std::expected<std::size_t, TransportError>> MasqueTransport::receive(MutableByteSpan out) {
  for (;;) {
    if (ended_) {
      if (!end_reported_) {
        end_reported_ = true;
        co_return std::size_t{0};
      }
      co_await park();
      co_return std::size_t{0};
    }
    auto d = buffer_.next_datagram_into(out);
    if (!d) {
      // A malformed capsule at the front can never be passed; waiting would only grow the buffer.
      end(crypto::to_string(d.error()));
      continue;
    }
    if (*d) co_return **d;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), kTuple);
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec == asio::error::eof) {
      end("end of stream");
      continue;
    }
    if (ec == asio::error::operation_aborted) {
      // This call was cancelled (the caller raced it against something else): nothing was read and the
      // stream is intact.
      co_return std::unexpected(
          TransportError{TransportError::Kind::Receive, fmt::format("MASQUE read error: {}", ec.message())});
    }
    if (ec) {
      if (stream_is_gone(ec) || ++consecutive_errors_ >= kMaxConsecutiveReadErrors) {
        end(ec.message());
        end_reported_ = true;
      }
      co_return std::unexpected(
          TransportError{TransportError::Kind::Receive, fmt::format("MASQUE read error: {}", ec.message())});
    }
    consecutive_errors_ = 0;
    if (!buffer_.append({chunk_.data(), n})) end(std::string(kCapsuleTooLarge));
  }
}

asio::awaitable<std::expected<Bytes, TransportError>> MasqueTransport::receive_handshake_reply(
    std::chrono::steady_clock::duration timeout) {
  // The deadline's handler may already be queued when the reply arrives: it touches the socket only while
  // the wait is still on.
  struct Wait {
    bool done = false;
    bool timed_out = false;
  };
  auto wait = std::make_shared<Wait>();
  asio::steady_timer deadline(socket_.get_executor());
  deadline.expires_after(timeout);
  deadline.async_wait([this, wait](boost::system::error_code ec) {
    if (!ec && !wait->done) {
      wait->timed_out = true;
      socket_.cancel();
    }
  });
  auto finish = [&](std::string why) -> std::expected<Bytes, TransportError> {
    wait->done = true;
    deadline.cancel();
    end(std::move(why));
    return std::unexpected(TransportError{TransportError::Kind::Timeout, end_reason_});
  };
  for (;;) {
    auto d = buffer_.next_datagram();
    if (!d) co_return finish(crypto::to_string(d.error()));
    if (*d) {
      wait->done = true;
      deadline.cancel();
      co_return std::move(**d);
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), kTuple);
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec) co_return finish(wait->timed_out ? "handshake time-out" : ec.message());
    if (!buffer_.append({chunk_.data(), n})) co_return finish(std::string(kCapsuleTooLarge));
  }
}

asio::awaitable<boost::system::error_code> MasqueTransport::write_capsule(ByteSpan payload) {
  const Bytes capsule = encode_capsule(0, payload);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(capsule), kTuple);
  (void)n;
  co_return ec;
}

void MasqueTransport::close() noexcept {
  boost::system::error_code ignored;
  socket_.close(ignored);
  closed_ = true;
  closing_.notify();
}

asio::awaitable<std::expected<MasqueHandshake, TransportError>> masque_handshake(
    asio::any_io_executor executor, tcp::endpoint fallback, asio::ip::udp::endpoint relay,
    const HandshakeInputs& inputs, std::chrono::steady_clock::duration timeout) {
  auto transport = co_await MasqueTransport::connect(executor, fallback, relay);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto init = start_handshake(inputs);
  if (!init) co_return std::unexpected(std::move(init.error()));
  const auto ec = co_await (*transport)->write_capsule(init->message);
  if (ec) {
    co_return std::unexpected(
        TransportError{TransportError::Kind::Send, fmt::format("MASQUE capsule send failed: {}", ec.message())});
  }
  auto reply = co_await (*transport)->receive_handshake_reply(timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto keys = finish_handshake(std::move(*init), *reply);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return MasqueHandshake{std::move(*transport), std::move(*keys)};
}

}  // namespace tervik::tunnel
