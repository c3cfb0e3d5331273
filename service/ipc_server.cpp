#include "service/ipc_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/task_group.hpp"
#include "common/thread_name.hpp"
#include "platform/thread_setup.hpp"
#include "service/ipc_connection.hpp"
#include "service/log_target.hpp"

namespace tervik::service {
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

bool peer_uid_admitted(const IpcServerContext& ctx, std::uint32_t uid) noexcept {
  if (ctx.allowed_peer_uids.empty()) return true;
  if (uid == 0 || uid == static_cast<std::uint32_t>(ctx.own_uid)) return true;
  return std::find(ctx.allowed_peer_uids.begin(), ctx.allowed_peer_uids.end(), uid) != ctx.allowed_peer_uids.end();
}

struct IpcServer::Connection {
  explicit Connection(asio::any_io_executor strand) : socket(strand) {}
  Socket socket;
};

namespace {

// One connection thread: one io_context run by one thread, joined by its owner. The thread ends once its
// tasks have ended and it was released; the server ends the tasks first (see ~IpcServer).
class ConnectionThread {
 public:
  explicit ConnectionThread(std::string name)
      : io_(1), work_(asio::make_work_guard(io_)), thread_([this, name = std::move(name)] {
          (void)set_current_thread_name(name);
          io_.run();
        }) {}
  ~ConnectionThread() {
    release();
    join();
  }
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;

  [[nodiscard]] asio::io_context::executor_type executor() { return io_.get_executor(); }

  /// Lets the thread end once it has nothing left to run (the caller has cancelled its tasks).
  void release() { work_.reset(); }

  /// Waits until the thread has ended.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;  // last: it runs io_
};

std::vector<std::unique_ptr<ConnectionThread>> start_connection_threads() {
  std::vector<std::unique_ptr<ConnectionThread>> threads;
  for (std::size_t i = 0; i < kIpcConnectionThreads; ++i) {
    threads.push_back(std::make_unique<ConnectionThread>("hvz-ipc-" + std::to_string(i)));
  }
  return threads;
}

}  // namespace

struct IpcServer::Impl {
  Impl(asio::any_io_executor m, IpcListener l, std::shared_ptr<const IpcServerContext> c)
      : main(std::move(m)), listener(std::move(l)), acceptor(main), ctx(std::move(c)) {}

  asio::any_io_executor main;
  IpcListener listener;  // declared before the acceptor: the socket closes before its file is removed
  asio::local::stream_protocol::acceptor acceptor;
  std::shared_ptr<const IpcServerContext> ctx;
  // Declared before the group: the group's tasks run on these threads.
  std::vector<std::unique_ptr<ConnectionThread>> threads = start_connection_threads();
  std::size_t next_thread = 0;  // connections are spread over the threads in turn (by the accept loop)
  TaskGroup connections;        // one task per connection
};

namespace {

// Errors after which accepting again can succeed: the next client may find descriptors or memory free.
bool accept_error_passes(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

IpcServer::IpcServer(asio::any_io_executor main, IpcListener listener, int fd,
                     std::shared_ptr<const IpcServerContext> ctx)
    : impl_(std::make_unique<Impl>(std::move(main), std::move(listener), std::move(ctx))) {
  endpoint_ = impl_->listener.path();
  impl_->acceptor.assign(asio::local::stream_protocol(), fd);
}

IpcServer::~IpcServer() {
  cancel_connections();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& thread : impl_->threads) thread->release();
  for (auto& thread : impl_->threads) thread->join();
}

std::expected<std::unique_ptr<IpcServer>, std::error_code> IpcServer::bind(
    asio::any_io_executor main, const std::string& socket_path, std::shared_ptr<const IpcServerContext> ctx) {
  auto listener = bind_ipc_listener(socket_path);
  if (!listener) return std::unexpected(listener.error());
  const int fd = listener->release_fd();
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(main), std::move(*listener), fd, std::move(ctx)));
}

asio::awaitable<std::expected<void, std::error_code>> IpcServer::accept_loop() {
  int failures_in_a_row = 0;
  while (true) {
    boost::system::error_code ec;
    Socket socket = co_await impl_->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      failures_in_a_row = 0;
      start_connection(socket.release());
      continue;
    }
    if (ec == asio::error::operation_aborted || !accept_error_passes(ec)) {
      co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    }
    log::warn(kLogTarget, "IPC pipe connect failed", {log::field("error", ec.message())});
    // A failure that repeats (out of descriptors, say) would otherwise spin; give it a moment to clear.
    if (++failures_in_a_row > 1) {
      asio::steady_timer pause(impl_->main, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    }
  }
}

void IpcServer::start_connection(int fd) {
  // A connection stays on its thread for its whole life.
  const auto& thread = impl_->threads[impl_->next_thread++ % impl_->threads.size()];
  auto conn = std::make_shared<Connection>(asio::make_strand(thread->executor()));
  boost::system::error_code ec;
  conn->socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // The task holds its own references to the connection and the shared context. Refused once the server
  // stops: the connection then closes as it is dropped here.
  (void)impl_->connections.spawn(conn->socket.get_executor(), [conn, ctx = impl_->ctx]() -> asio::awaitable<void> {
    const std::string outcome = co_await serve_ipc_connection(conn->socket, *ctx);
    if (!outcome.empty()) {
      log::debug(kLogTarget, "IPC connection closed with error", {log::field("error", outcome)});
    }
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  });
}

void IpcServer::cancel_connections() {
  impl_->connections.cancel_all();
}

asio::awaitable<void> IpcServer::stop_connections() {
  co_await impl_->connections.stop();
}

std::vector<asio::any_io_executor> IpcServer::connection_executors() const {
  std::vector<asio::any_io_executor> executors;
  for (const auto& thread : impl_->threads) executors.emplace_back(thread->executor());
  return executors;
}

std::size_t IpcServer::connection_count() const {
  return impl_->connections.size();
}

}  // namespace tervik::service
