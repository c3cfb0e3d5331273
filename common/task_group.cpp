#include "common/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"

namespace tervik {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = log::folder_target<"common">;

using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A running task: its strand and the signal its coroutine listens to. The signal is touched only on the strand.
struct Member {
  explicit Member(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
};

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

  void finished(std::uint64_t id) {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex);
      members.erase(id);
      if (members.empty()) wake.swap(waiters);
    }
    for (auto& w : wake) (void)w->try_send(boost::system::error_code{});
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  cancel_all();
}

bool TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto member = std::make_shared<Member>(asio::make_strand(executor));
  // The task is attached to its signal on its strand, by a handler posted under the lock: an emit of
  // `cancel_all`, posted to the same strand only once the member is listed, always comes after it. A post never
  // runs the handler here, so the task itself never runs under the lock.
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  const std::uint64_t id = state_->next_id++;
  state_->members.emplace(id, member);
  asio::post(member->strand, [state = state_, id, member, task = std::move(task)]() mutable {
    asio::co_spawn(member->strand, std::move(task),
                   asio::bind_cancellation_slot(member->cancel.slot(), [state, id, member](std::exception_ptr e) {
                     if (e) {
                       log::error(kLogTarget, "task ended by an exception", {log::field("error", exception_text(e))});
                     }
                     state->finished(id);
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

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->members.size();
}

}  // namespace tervik
