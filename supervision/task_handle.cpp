#include "supervision/task_handle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace tervik::supervision {

namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
};

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> task) {
  TaskHandle h;
  h.state_ = std::make_shared<State>(executor);
  // The task keeps the state alive so a late abort finds a valid signal.
  asio::co_spawn(
      executor, [state = h.state_, task = std::move(task)]() -> asio::awaitable<void> { co_await task(); },
      asio::bind_cancellation_slot(h.state_->signal.slot(), asio::detached));
  return h;
}

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace tervik::supervision
