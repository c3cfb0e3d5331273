#include "bench/ipc_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "service/service_config.hpp"
#include "service/service_dirs.hpp"

namespace tervik::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

ipc::ServiceError io_error(std::string text) {
  return ipc::ServiceError::io(ipc::CarriedError{text, fmt::format("Custom {{ kind: Other, error: \"{}\" }}", text)});
}

std::string_view trim_trailing(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

IpcEndpoint ipc_endpoint(const BenchOptions& options) {
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->name == "socket") {
      if (!it->value) break;
      return {*it->value, *it->value};
    }
    if (it->name == "pipe") {
      if (!it->value) break;
      const auto path = service::socket_path_for_pipe(*it->value);
      return {*it->value, path ? path->string() : std::string()};
    }
  }
  const std::string path(service::kDefaultSocketPath);
  return {path, path};
}

std::expected<SecretString, std::string> read_ipc_token(const BenchOptions& options, const Environment& env) {
  const fs::path path = option_value(options, "token-file")
                            .transform([](const std::string& v) { return fs::path(v); })
                            .value_or(service::resolve_service_dir(env) / std::string(service::kTokenFileName));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        fmt::format("IPC token {}: {}", path.string(), std::error_code(errno, std::system_category()).message()));
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SecretString whole(std::move(content));
  if (in.bad()) return std::unexpected(fmt::format("IPC token {}: read failed", path.string()));
  if (!valid_utf8(whole.expose())) {
    return std::unexpected(fmt::format("IPC token {}: stream did not contain valid UTF-8", path.string()));
  }
  std::string_view token = whole.expose();
  while (!token.empty() && (token.front() == ' ' || (token.front() >= '\t' && token.front() <= '\r'))) {
    token.remove_prefix(1);
  }
  while (!token.empty() && (token.back() == ' ' || (token.back() >= '\t' && token.back() <= '\r'))) {
    token.remove_suffix(1);
  }
  return SecretString(std::string(token));
}

std::expected<BenchIpcConnection, std::string> BenchIpcConnection::connect(asio::any_io_executor ex,
                                                                           const IpcEndpoint& endpoint,
                                                                           SecretString token) {
  auto fail = [&](const std::error_code& ec) {
    return std::unexpected(fmt::format("IPC {}: {}", endpoint.name, ipc::ServiceError::io(ec).message()));
  };
  if (endpoint.socket_path.empty()) return fail(std::make_error_code(std::errc::no_such_file_or_directory));
  asio::local::stream_protocol::socket socket(ex);
  boost::system::error_code ec;
  (void)socket.connect(asio::local::stream_protocol::endpoint(endpoint.socket_path), ec);
  if (ec) return fail(std::error_code(ec.value(), std::system_category()));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      (cred.uid != 0 && cred.uid != ::geteuid())) {
    return fail(std::make_error_code(std::errc::permission_denied));
  }
  return BenchIpcConnection(std::move(socket), std::move(token));
}

asio::awaitable<std::expected<ipc::IpcResponse, ipc::ServiceError>> BenchIpcConnection::exchange(
    const ipc::IpcRequest& request, std::chrono::milliseconds limit) {
  using asio::experimental::awaitable_operators::operator||;
  if (closed_) co_return std::unexpected(io_error("the connection was closed after an earlier failure"));
  asio::steady_timer deadline(socket_.get_executor(), limit);
  boost::system::error_code ec;
  auto outcome =
      co_await (exchange_unbounded(request) || deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (outcome.index() == 1) {
    closed_ = true;
    socket_.close(ec);
    co_return std::unexpected(io_error(fmt::format("no reply within {} ms", limit.count())));
  }
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<std::expected<ipc::IpcResponse, ipc::ServiceError>> BenchIpcConnection::exchange_unbounded(
    const ipc::IpcRequest& request) {
  SecretString line(ipc::write_ipc_envelope(token_.expose(), request) + "\n");
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(line.expose().data(), line.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ipc::ServiceError::io(std::error_code(ec.value(), std::system_category())));

  std::array<char, 8192> buf;
  for (;;) {
    // One line out of what has arrived; blank lines are skipped.
    std::string reply;
    bool ended = false;
    for (;;) {
      if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
        reply = pending_.substr(0, lf + 1);
        pending_.erase(0, lf + 1);
        break;
      }
      if (pending_.size() > kMaxReplyBytes) {
        closed_ = true;
        socket_.close(ec);
        co_return std::unexpected(io_error(fmt::format("reply line longer than {} bytes", kMaxReplyBytes)));
      }
      const std::size_t n =
          co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        ended = true;
        reply = std::move(pending_);
        pending_.clear();
        break;
      }
      if (ec) co_return std::unexpected(ipc::ServiceError::io(std::error_code(ec.value(), std::system_category())));
      pending_.append(buf.data(), n);
    }
    if (reply.size() > kMaxReplyBytes) {
      closed_ = true;
      socket_.close(ec);
      co_return std::unexpected(io_error(fmt::format("reply line longer than {} bytes", kMaxReplyBytes)));
    }
    const std::string_view text = trim_trailing(reply);
    if (text.empty()) {
      if (ended) co_return std::unexpected(io_error("unexpected end of file"));
      continue;
    }
    auto parsed = ipc::read_ipc_response(text);
    if (!parsed) co_return std::unexpected(ipc::ServiceError::json(std::move(parsed.error())));
    co_return std::move(*parsed);
  }
}

}  // namespace tervik::bench
