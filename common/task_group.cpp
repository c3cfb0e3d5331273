#include "common/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace tervik {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = log::folder_target<"common">;

using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A running task: its strand and the signal its coroutine listens to. The signal is touched only on the strand.
struct Member {
  explicit Member(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal cancel;
};

// A strand given is kept, so tasks given one strand share it and may share state that only it guards.
asio::any_io_executor strand_for(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      executor.target<asio::strand<asio::thread_pool::executor_type>>() != nullptr) {
    return executor;
  }
  return asio::make_strand(executor);
}

struct CloseAction {
  asio::any_io_executor executor;
  std::function<void()> close;
};

// An awaited operation that was cancelled throws operation_aborted: how a cancelled task ends, not a fault.
bool cancelled_operation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct TaskGroup::State {
  mutable std::mutex mutex;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Member>> members;
  std::vector<std::shared_ptr<Waiter>> waiters;
  bool abandoned = false;
  std::vector<CloseAction> close_actions;  // run by abandon()

  void finished(std::uint64_t id) {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex);
      members.erase(id);
      if (members.empty()) wake.swap(waiters);
    }
    for (auto& w : wake) (void)w->try_send(boost::system::error_code{});
  }

  // Takes a member off the list once: when its task ends, or when the task is destroyed unfinished with its
  // io_context. The list then never keeps a strand of an io_context that is gone.
  class Finish {
   public:
    Finish(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Finish(Finish&& other) noexcept = default;
    Finish& operator=(Finish&&) = delete;
    ~Finish() { (*this)(); }
    void operator()() {
      if (auto state = std::exchange(state_, nullptr)) state->finished(id_);
    }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_;
  };
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  cancel_all();
  // What the close actions hold goes with the owner, not with the last task to end.
  std::vector<CloseAction> dropped;
  std::lock_guard lock(state_->mutex);
  dropped.swap(state_->close_actions);
}

bool TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto member = std::make_shared<Member>(strand_for(executor));
  // The task is attached to its signal on its strand, by a handler posted under the lock: an emit of
  // `cancel_all`, posted to the same strand only once the member is listed, always comes after it. A post never
  // runs the handler here, so the task itself never runs under the lock.
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  const std::uint64_t id = state_->next_id++;
  state_->members.emplace(id, member);
  asio::post(member->strand, [finish = State::Finish(state_, id), member, task = std::move(task)]() mutable {
    asio::co_spawn(member->strand, std::move(task),
                   asio::bind_cancellation_slot(member->cancel.slot(), [finish = std::move(finish),
                                                                        member](std::exception_ptr e) mutable {
                     if (e && cancelled_operation(e)) {
                       log::debug(kLogTarget, "task ended by cancellation");
                     } else if (e) {
                       log::error(kLogTarget, "task ended by an exception", {log::field("error", exception_text(e))});
                     }
                     finish();
                   }));
  });
  return true;
}

void TaskGroup::cancel_all() {
  std::vector<std::shared_ptr<Member>> running;
  {
    std::lock_guard lock(state_->mutex);
    running.reserve(state_->members.size());
    for (const auto& [id, m] : state_->members) running.push_back(m);
  }
  for (auto& m : running) {
    asio::post(m->strand, [m] { m->cancel.emit(asio::cancellation_type::all); });
  }
}

asio::awaitable<void> TaskGroup::wait_all() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->members.empty()) co_return;
    state_->waiters.push_back(waiter);
  }
  auto [ec] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiters, waiter);
  }
}

asio::awaitable<void> TaskGroup::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  cancel_all();
  co_await wait_all();
}

void TaskGroup::on_abandon(const asio::any_io_executor& executor, std::function<void()> close) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->abandoned) {
      state_->close_actions.push_back(CloseAction{executor, std::move(close)});
      return;
    }
  }
  asio::post(executor, std::move(close));
}

void TaskGroup::abandon() {
  std::vector<CloseAction> closes;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->abandoned = true;
    closes.swap(state_->close_actions);
  }
  cancel_all();
  for (auto& c : closes) asio::post(c.executor, std::move(c.close));
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->members.size();
}

}  // namespace tervik
