#pragma once
// The owner of every task a subsystem spawns: tasks are spawned into the group, cancelled together and
// awaited together, so none outlives the object that started it. Also the "spawn these and wait for all"
// helper: spawn each, then `co_await wait_all()`.
//
// Each task runs on a strand of the executor it is given, so its cancellation can be emitted from any thread.
// All members are safe to call from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace tervik {

class TaskGroup {
 public:
  TaskGroup();
  /// Cancels what still runs (each task at its next suspension point) without waiting for it: an owner that
  /// needs its tasks ended awaits `stop()` or `wait_all()` first. Tasks hold the group's state, never the
  /// group, so dropping it early is safe.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Runs `task` on a strand of `executor` as a member of the group. False, and the task never runs, once
  /// `stop()` has closed the group. A task that ends by an exception is logged at error level and counts as
  /// ended.
  bool spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  /// The same for a callable that makes the task (a lambda, say): the callable lives as long as its task, so
  /// the task may use the lambda's captures.
  template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&> bool spawn(
      const boost::asio::any_io_executor& executor, F make_task) {
    return spawn(executor, run_owned(std::move(make_task)));
  }

  /// Asks every running task to end: terminal cancellation, emitted on each task's own strand.
  void cancel_all();

  /// Completes once no member is running; at once when none is. Cancellable (then it simply returns).
  boost::asio::awaitable<void> wait_all();

  /// Closes the group to new tasks, cancels the running ones and waits until they have ended.
  boost::asio::awaitable<void> stop();

  /// Running members.
  [[nodiscard]] std::size_t size() const;

 private:
  template <class F>
  static boost::asio::awaitable<void> run_owned(F make_task) {
    co_await make_task();
  }

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tervik
