#pragma once
// An executor with one thread of its own, as the service's packet thread is: for code that runs its loop on an
// executor it is handed. The thread is started through `enter`, which runs what it is given where the thread must be
// born (inside a network namespace, say: a thread keeps the namespace of the thread that made it).
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/thread_name.hpp"

namespace tervik::testing {

class LoopThread {
 public:
  using Enter = std::function<void(const std::function<void()>&)>;
  explicit LoopThread(const Enter& enter = [](const std::function<void()>& f) { f(); })
      : work_(std::in_place, io_.get_executor()) {
    enter([this] { thread_ = start_named_thread("test-loop", [this] { io_.run(); }); });
    id_ = thread_.get_id();
  }
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  [[nodiscard]] boost::asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  [[nodiscard]] std::thread::id id() const noexcept { return id_; }
  /// Ends the thread; what is still queued stays queued until the object goes.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace tervik::testing
