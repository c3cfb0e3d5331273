#pragma once
// The IPC server: accepts clients on the service's Unix-domain socket and runs one task per connection.
//
// The accept loop runs on the service's main executor. Every connection runs on one of the server's own
// connection threads (each one io_context run by one thread) for its whole life, so a request is read, answered
// and the next read started on one thread, without handing the connection between threads: that hand-off cost
// more than the request itself. Connections are spread over the threads in turn, so many clients still use more
// than one core. Handlers
// never block that thread: a request that may wait on another subsystem runs on the worker pool (see
// IpcRequestHandler) while the other clients go on being served. Within a connection the protocol is strictly
// one frame in, one reply out (see ipc_connection.hpp).
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/event_broadcast.hpp"
#include "service/ipc_endpoint.hpp"

namespace tervik::service {

/// Why the connection layer itself ends a connection; the handler turns each into its error reply.
struct ConnectionFailure {
  enum class Kind { kFrameTooLarge, kIo, kPeerRejected };
  Kind kind;
  std::size_t max_frame_len = 0;  // kFrameTooLarge
  std::error_code io;             // kIo
  std::uint32_t uid = 0;          // kPeerRejected
};

/// What the connection loop asks of the request side. Implementations are shared by all connections; they are
/// called on their connection's thread and must not block it (hand blocking work to another executor and await it).
class IpcFrameHandler {
 public:
  virtual ~IpcFrameHandler() = default;

  struct Reply {
    std::string line;            // one reply, without its line feed
    bool close = false;          // the connection ends after this reply
    bool authenticated = false;  // the frame carried the right token
    std::string close_reason;    // with `close`: the error text the connection is logged as closed with
  };

  /// Reads one request frame (never empty, trailing white space removed) and returns its one reply.
  virtual boost::asio::awaitable<Reply> handle_frame(std::string frame) = 0;

  /// The error reply (without line feed) written before the connection closes on its own failure.
  [[nodiscard]] virtual std::string failure_line(const ConnectionFailure& failure) = 0;
  /// The text a failure is logged with when it closes a connection.
  [[nodiscard]] virtual std::string failure_text(const ConnectionFailure& failure) = 0;
};

/// One unsolicited line for authenticated clients (a kill_switch_triggered reply, already encoded).
using IpcEventLine = std::shared_ptr<const std::string>;
inline constexpr std::size_t kIpcEventCapacity = 128;
/// Threads that serve connections: two, as the worker pool had by default when connections ran there.
inline constexpr std::size_t kIpcConnectionThreads = 2;

struct IpcServerContext {
  std::shared_ptr<IpcFrameHandler> handler;
  std::size_t max_frame_len = 65536;
  /// When not empty, peers whose uid is not the service's own, not root and not listed are refused.
  std::vector<std::uint32_t> allowed_peer_uids;
  uid_t own_uid = 0;
  std::shared_ptr<EventBroadcast<IpcEventLine>> events;
};

/// True when a peer of this uid may use the socket.
[[nodiscard]] bool peer_uid_admitted(const IpcServerContext& ctx, std::uint32_t uid) noexcept;

class IpcServer {
 public:
  /// Binds the socket and starts the connection threads; `main` runs the accept loop.
  [[nodiscard]] static std::expected<std::unique_ptr<IpcServer>, std::error_code> bind(
      boost::asio::any_io_executor main, const std::string& socket_path, std::shared_ptr<const IpcServerContext> ctx);
  /// Ends every running connection as `cancel_connections` does and joins the connection threads once their
  /// tasks have ended. A client cannot hold them: the cancellation ends a read or write that waits on its socket,
  /// one to a client that never reads included. A request inside another subsystem is waited for: it ends within
  /// that subsystem's own limits (a handshake, a drain), and the subsystems stop after this server.
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  /// Accepts clients until cancelled (the caller races it against the stop signal), or until the socket
  /// fails in a way retrying cannot mend; that error is returned. Passing failures (out of descriptors, an
  /// aborted connect) are logged and accepting goes on.
  boost::asio::awaitable<std::expected<void, std::error_code>> accept_loop();

  /// Ends every running connection: its task is cancelled at its next suspension point and its socket closes
  /// as the task ends. The tasks are not awaited.
  void cancel_connections();
  /// Refuses new connections, ends the running ones as `cancel_connections` does and waits until their tasks
  /// have ended.
  boost::asio::awaitable<void> stop_connections();

  [[nodiscard]] std::size_t connection_count() const;
  [[nodiscard]] const std::string& endpoint() const noexcept { return endpoint_; }
  /// The connection threads' executors: every connection task and its handler calls run on one of them.
  [[nodiscard]] std::vector<boost::asio::any_io_executor> connection_executors() const;

 private:
  struct Connection;
  IpcServer(boost::asio::any_io_executor main, IpcListener listener, int fd,
            std::shared_ptr<const IpcServerContext> ctx);
  void start_connection(int fd);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string endpoint_;
};

}  // namespace tervik::service
