#include "client/pipe_transport.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

namespace tervik::client {
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// A connected non-blocking socket, EAGAIN when the service's queue is full, or the connect error.
std::expected<int, std::error_code> connect_once(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return std::unexpected(path.empty() ? errno_code(ENOENT) : errno_code(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_code(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_code(e));
  }
  return fd;
}

std::optional<std::uint32_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return static_cast<std::uint32_t>(cred.uid);
}

asio::awaitable<std::expected<LineReply, IpcClientError>> send_and_receive(Socket& socket, std::string_view line,
                                                                           const std::string& endpoint) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(line.data(), line.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(IpcClientError::unavailable(errno_code(ec.value())));

  // At most one byte past the limit is read, whatever the service sends.
  std::string reply;
  std::array<char, kReadChunk> buf;
  while (reply.size() <= kMaxLine) {
    const std::size_t room = kMaxLine + 1 - reply.size();
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buf.data(), std::min(room, buf.size())),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(IpcClientError::unavailable(errno_code(ec.value())));
    const std::string_view chunk(buf.data(), n);
    const auto lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      reply.append(chunk.substr(0, lf + 1));
      break;
    }
    reply.append(chunk);
  }
  if (reply.empty() || reply.size() > kMaxLine || reply.back() != '\n') {
    co_return std::unexpected(IpcClientError::invalid_reply());
  }
  co_return LineReply{std::move(reply), endpoint};
}

}  // namespace

bool peer_may_see_token(std::uint32_t uid, uid_t own_uid) noexcept {
  return uid == 0 || uid == static_cast<std::uint32_t>(own_uid);
}

asio::awaitable<std::expected<LineReply, IpcClientError>> exchange_ipc_line(const std::vector<std::string>& endpoints,
                                                                            std::string_view line) {
  if (line.size() > kMaxLine) co_return std::unexpected(IpcClientError::invalid_reply());
  auto executor = co_await asio::this_coro::executor;
  std::error_code last = errno_code(ENOENT);
  for (const auto& endpoint : endpoints) {
    while (true) {
      auto fd = connect_once(endpoint);
      if (!fd && fd.error() == std::errc::resource_unavailable_try_again) {
        asio::steady_timer pause(executor, kBusyRetryPause);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(IpcClientError::timeout());
        continue;
      }
      if (!fd) {
        last = fd.error();
        break;
      }
      Socket socket(executor);
      boost::system::error_code ec;
      socket.assign(asio::local::stream_protocol(), *fd, ec);
      if (ec) {
        ::close(*fd);
        last = errno_code(ec.value());
        break;
      }
      const auto uid = peer_uid(*fd);
      if (!uid || !peer_may_see_token(*uid, ::geteuid())) {
        co_return std::unexpected(IpcClientError::unavailable(errno_code(EACCES)));
      }
      co_return co_await send_and_receive(socket, line, endpoint);
    }
  }
  co_return std::unexpected(IpcClientError::unavailable(last));
}

}  // namespace tervik::client
