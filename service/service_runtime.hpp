#pragma once
// The service's asynchronous runtime: how many worker threads it gets, the runtime itself, and the stop
// signal that ends an orderly run.
//
// The service main task runs on the thread that entered main (the "main" executor); everything it spawns runs
// on the worker pool, except IPC connections: the IPC server serves them on a thread of its own and hands their
// requests that may wait on a subsystem to the pool.
//
// The worker pool is an io_context run by its own threads rather than a thread_pool: a strand over the
// io_context's executor fits inside the type-erased executor every asynchronous operation copies, so the
// session loops' strands cost no allocation per operation (a thread_pool's strand does not fit and costs
// several per datagram).
//
// The packet road (the relays' sockets, the session loops and the router's path tasks) runs on a context of its
// own with one thread. A game sends one datagram per tick and each wakes the road from sleep: on a pool, the thread
// the socket wakes first wakes a second one to watch the sockets while it handles the datagram, and a timer does
// the same, so every reply cost two or three wake-ups. One thread that both watches and handles wakes once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tervik {
class BlockingExecutor;
}

namespace tervik::service {

/// Threads of the blocking executor: work that may block (nftables, libcurl, /proc scans, file writes).
inline constexpr std::size_t kBlockingThreads = 4;

/// One per process: the main thread's context, the worker pool, the packet thread and the blocking executor.
class ServiceRuntime {
 public:
  explicit ServiceRuntime(std::size_t worker_count);
  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  [[nodiscard]] boost::asio::any_io_executor main_executor() { return main_.get_executor(); }
  [[nodiscard]] boost::asio::any_io_executor worker_executor() { return workers_.get_executor(); }
  /// The packet road's context: one thread that watches its sockets and handles what they bring.
  [[nodiscard]] boost::asio::any_io_executor packet_executor() { return packets_.get_executor(); }
  [[nodiscard]] std::size_t worker_count() const noexcept { return worker_count_; }
  /// Shared by the subsystems; it outlives the worker pool.
  [[nodiscard]] const std::shared_ptr<BlockingExecutor>& blocking() const noexcept { return blocking_; }

  /// Runs `task` on the calling thread to its end and returns its result; the pool keeps running tasks
  /// it spawned until the runtime is dropped, which stops and joins it.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

 private:
  std::size_t worker_count_;
  std::shared_ptr<BlockingExecutor> blocking_;  // first: dropped after the pool has stopped
  // A context whose pending handlers can be dropped while every context still exists: a handler queued on one
  // may hold objects of another (a path task holds a relay connection whose socket belongs to the packet context).
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    void drop_pending() { shutdown(); }
  };
  boost::asio::io_context main_;
  Context workers_;
  Context packets_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workers_busy_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> packets_busy_;
  std::vector<std::thread> worker_threads_;
  std::thread packet_thread_;
};

/// The stop signal: Ctrl-C (SIGINT) or SIGTERM. Nothing is installed before the first wait, so until the
/// service is ready a signal has its default effect; after the first signal the listener is released, so a
/// second one ends the process at once, whatever step of the stop is running.
class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor ex);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  /// Completes once, after the first signal; never completes when the listener cannot be installed (then
  /// logged as a warning). Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervik::service

#include "service/service_runtime_inl.hpp"
