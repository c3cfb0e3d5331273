#include "service/ipc_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <utility>

#include "service/ipc_frame_reader.hpp"

namespace tervik::service {
namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::size_t kReadBufferSize = 8192;

using Socket = asio::local::stream_protocol::socket;

// The socket is in non-blocking mode (see serve_ipc_connection). A reply almost always fits the socket's buffer:
// it is written at once, and only a rest the buffer cannot take waits for the reactor. Going through the reactor
// for every reply cost one more pass of its loop (an epoll_wait) per request.
asio::awaitable<std::error_code> write_line(Socket& socket, std::string line) {
  line.push_back('\n');
  boost::system::error_code ec;
  std::size_t written = socket.write_some(asio::buffer(line), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    written = 0;
    ec.clear();
  }
  if (!ec && written < line.size()) {
    co_await asio::async_write(socket, asio::buffer(line) + written, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::error_code(ec.value(), std::system_category());
}

std::string io_text(const std::error_code& ec) {
  return ec.message();
}

}  // namespace

std::optional<std::uint32_t> socket_peer_uid(int fd) noexcept {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return static_cast<std::uint32_t>(cred.uid);
}

namespace {

// Event lines taken from the broadcast, waiting for the reader to write them between replies. Shared by the
// connection's two coroutines, which run on its one strand.
struct PendingEvents {
  std::deque<IpcEventLine> lines;
  bool authenticated = false;  // the reader has seen the token: events may go out
  bool reading = false;        // the reader waits for request bytes: an event may interrupt it
  bool interrupted = false;    // the watcher cancelled that read to have events written
};

// Takes every event as it is published and, when the reader is idle on an authenticated connection, interrupts
// its read so that it writes them. Ends when cancelled (the reader has finished).
asio::awaitable<void> watch_events(EventBroadcast<IpcEventLine>::Subscription& events, PendingEvents& pending,
                                   Socket& socket) {
  for (;;) {
    co_await events.wait();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    std::uint64_t lost = 0;
    while (auto line = events.try_next(lost)) {
      pending.lines.push_back(std::move(*line));
      // The broadcast keeps no more for a subscriber that falls behind; neither does a client's queue.
      if (pending.lines.size() > kIpcEventCapacity) pending.lines.pop_front();
    }
    if (pending.authenticated && pending.reading && !pending.interrupted) {
      pending.interrupted = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  }
}

asio::awaitable<std::string> serve_frames(Socket& socket, const IpcServerContext& ctx, PendingEvents& pending) {
  IpcFrameReader reader(ctx.max_frame_len);
  std::array<char, kReadBufferSize> buf;
  bool stream_ended = false;

  while (true) {
    IpcFrameReader::Kind kind = reader.next();
    while (kind == IpcFrameReader::Kind::kNeedMore) {
      if (stream_ended) {
        kind = reader.finish();
        break;
      }
      // Events go out while the connection waits for the client's next bytes; bytes of a frame already read
      // stay in the reader and the frame is completed afterwards.
      if (pending.authenticated) {
        while (!pending.lines.empty()) {
          IpcEventLine line = std::move(pending.lines.front());
          pending.lines.pop_front();
          if (auto write_ec = co_await write_line(socket, *line)) co_return io_text(write_ec);
        }
      }
      boost::system::error_code ec;
      pending.reading = true;
      std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      pending.reading = false;
      if (std::exchange(pending.interrupted, false) && ec == asio::error::operation_aborted &&
          (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
        continue;  // the watcher has events to write; bytes read before the interruption were returned
      }
      if (ec == asio::error::eof) {
        stream_ended = true;
        continue;
      }
      if (ec) {
        ConnectionFailure failure{ConnectionFailure::Kind::kIo};
        failure.io = std::error_code(ec.value(), std::system_category());
        if (ec != asio::error::operation_aborted) (void)co_await write_line(socket, ctx.handler->failure_line(failure));
        co_return ctx.handler->failure_text(failure);
      }
      reader.push(std::string_view(buf.data(), n));
      kind = reader.next();
    }

    switch (kind) {
      case IpcFrameReader::Kind::kEndOfStream:
        co_return std::string();
      case IpcFrameReader::Kind::kTooLarge: {
        ConnectionFailure failure{ConnectionFailure::Kind::kFrameTooLarge};
        failure.max_frame_len = ctx.max_frame_len;
        (void)co_await write_line(socket, ctx.handler->failure_line(failure));
        co_return ctx.handler->failure_text(failure);
      }
      case IpcFrameReader::Kind::kFrame:
      case IpcFrameReader::Kind::kNeedMore:
        break;
    }

    IpcFrameHandler::Reply reply = co_await ctx.handler->handle_frame(std::string(reader.frame()));
    if (auto ec = co_await write_line(socket, std::move(reply.line))) co_return io_text(ec);
    if (reply.close) co_return reply.close_reason;
    pending.authenticated = pending.authenticated || reply.authenticated;
  }
}

}  // namespace

asio::awaitable<std::string> serve_ipc_connection(Socket& socket, const IpcServerContext& ctx) {
  {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return io_text(std::error_code(ec.value(), std::system_category()));
  }
  if (!ctx.allowed_peer_uids.empty()) {
    // Without a peer identity the list cannot be checked; such a peer is refused like an unlisted one.
    const auto uid = socket_peer_uid(socket.native_handle());
    if (!uid || !peer_uid_admitted(ctx, *uid)) {
      ConnectionFailure failure{ConnectionFailure::Kind::kPeerRejected};
      failure.uid = uid.value_or(UINT32_MAX);
      (void)co_await write_line(socket, ctx.handler->failure_line(failure));
      co_return ctx.handler->failure_text(failure);
    }
  }

  PendingEvents pending;
  if (!ctx.events) co_return co_await serve_frames(socket, ctx, pending);
  // One watcher for the connection's life, rather than a race of two waits for every request.
  auto events = ctx.events->subscribe();
  auto ended = co_await (serve_frames(socket, ctx, pending) || watch_events(events, pending, socket));
  co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : std::string();
}

}  // namespace tervik::service
