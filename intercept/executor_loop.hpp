#pragma once
// A capture's epoll loop on another's executor: that executor's reactor watches the loop's epoll set, and each time
// the set is readable one pass takes what is ready. The service runs its captures this way on the packet thread,
// which also reads the relays' replies, so that a game's round trip wakes one thread of ours and the scheduler keeps
// that thread beside the game, instead of two threads that it spreads across CPUs.
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tervik::intercept {

class ExecutorLoop : public std::enable_shared_from_this<ExecutorLoop> {
 public:
  /// Handles what is ready without waiting; false ends the loop (its stop came, or its set failed).
  using Pass = std::function<bool()>;

  /// Watches `epoll_fd` (a descriptor of its own for it, so the caller's is never closed here) on `executor`, whose
  /// one thread then runs every pass. `ended` is called when the loop ends by itself (a pass said so, or the wait
  /// failed), not by stop(). Throws std::system_error when the descriptor cannot be had.
  [[nodiscard]] static std::shared_ptr<ExecutorLoop> start(const boost::asio::any_io_executor& executor, int epoll_fd,
                                                           Pass pass, std::function<void()> ended = {});

  /// After it returns no pass runs or begins, so what the passes use may go. It waits for a pass under way, never
  /// for the executor, which may have ended. Not from within a pass. Idempotent.
  void stop();

  ExecutorLoop(const boost::asio::any_io_executor& executor, Pass pass, std::function<void()> ended);

 private:
  void arm();
  void ready(const boost::system::error_code& ec);

  Pass pass_;
  std::function<void()> ended_;
  boost::asio::posix::stream_descriptor watch_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace tervik::intercept
