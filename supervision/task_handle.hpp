#pragma once
// A handle that can abort one coroutine spawned on an executor: terminal cancellation is posted to the
// coroutine's executor (the signal is not thread-safe), so any thread may abort. Aborting a finished task does
// nothing.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tervik::supervision {

class TaskHandle {
 public:
  TaskHandle() = default;
  /// Spawns `task` on `executor`, cancellable through the returned handle.
  [[nodiscard]] static TaskHandle spawn(const boost::asio::any_io_executor& executor,
                                        std::function<boost::asio::awaitable<void>()> task);
  /// Asks the task to stop at its next await; it is not waited for.
  void abort() const;
  [[nodiscard]] bool empty() const noexcept { return !state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// A task handle that aborts its task when the last copy is dropped (the pacing task: the session and every flow
/// sink hold it).
class TaskGuard {
 public:
  explicit TaskGuard(TaskHandle h) : handle_(std::move(h)) {}
  ~TaskGuard() { handle_.abort(); }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

 private:
  TaskHandle handle_;
};

}  // namespace tervik::supervision
