#pragma once
// The owner of every task a subsystem spawns: tasks are spawned into the group, cancelled together and
// awaited together, so none outlives the object that started it. Also the "spawn these and wait for all"
// helper: spawn each, then `co_await wait_all()`.
//
// Each task runs on a strand of the executor it is given (that executor itself when it already is a strand, so
// tasks given one strand share it), so its cancellation can be emitted from any thread. All members are safe to
// call from any thread.
//
// Two ways to end a group: `stop()` waits until every task has ended; `abandon()` does not wait. It is for an
// owner that must let go at once although a task may sit in an operation that ignores cancellation (a stream
// write, say): it also runs the group's close actions, which close what such a task waits on, so the task ends
// soon after all the same.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

namespace tervik {

class TaskGroup {
 public:
  TaskGroup();
  /// Cancels what still runs (each task at its next suspension point) without waiting for it: an owner that
  /// needs its tasks ended awaits `stop()` or `wait_all()` first. Tasks hold the group's state, never the
  /// group, so dropping it early is safe. Close actions not yet run are dropped.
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

  /// Adds a close action for `abandon()`: it releases what a task may be stuck on (closes its socket or stream)
  /// and runs on `executor`, where that socket or stream is used. Added after the group was abandoned, it runs
  /// at once (posted). Close actions are kept until the group goes, so they must not own the group.
  void on_abandon(const boost::asio::any_io_executor& executor, std::function<void()> close);

  /// Lets go without waiting: closes the group to new tasks, asks every running task to end, runs each close
  /// action (posted to its executor, after the cancellations were posted) and returns. Tasks still end on
  /// their own and are reclaimed then; one that never ends is destroyed with its executor's io_context, never
  /// later. Each close action runs once, however often this is called.
  void abandon();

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
