#include "service/ipc_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "service/ipc_frame_reader.hpp"

namespace tervik::service {
namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::size_t kReadBufferSize = 8192;

using Socket = asio::local::stream_protocol::socket;

asio::awaitable<std::error_code> write_line(Socket& socket, std::string line) {
  line.push_back('\n');
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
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

asio::awaitable<std::string> serve_ipc_connection(Socket& socket, const IpcServerContext& ctx) {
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

  std::optional<EventBroadcast<IpcEventLine>::Subscription> events;
  if (ctx.events) events.emplace(ctx.events->subscribe());

  // Reads that follow a readiness wait must never block the connection's task.
  {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
  }
  IpcFrameReader reader(ctx.max_frame_len);
  std::array<char, kReadBufferSize> buf;
  bool authenticated = false;
  bool stream_ended = false;

  while (true) {
    IpcFrameReader::Kind kind = reader.next();
    while (kind == IpcFrameReader::Kind::kNeedMore) {
      if (stream_ended) {
        kind = reader.finish();
        break;
      }
      boost::system::error_code ec;
      std::size_t n = 0;
      if (authenticated && events) {
        // Wait for the client's next bytes or an event, whichever comes first; bytes of a frame already read
        // stay in the reader and the frame is completed afterwards.
        boost::system::error_code wait_ec;
        auto which = co_await (
            socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec)) || events->wait());
        if (which.index() == 1) {
          std::uint64_t lost = 0;
          while (auto line = events->try_next(lost)) {
            if (auto write_ec = co_await write_line(socket, **line)) co_return io_text(write_ec);
          }
          continue;
        }
        if (wait_ec) co_return io_text(std::error_code(wait_ec.value(), std::system_category()));
        // Readiness may be reported with nothing to read (a report can be stale by the time it is handled):
        // take what is there without blocking, and wait again when there is nothing, so that an event never
        // waits behind a read.
        n = socket.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      } else {
        n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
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
    authenticated = authenticated || reply.authenticated;
  }
}

}  // namespace tervik::service
