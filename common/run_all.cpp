#include "common/run_all.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {
namespace asio = boost::asio;

namespace {
// A task's exception (a cancelled task's co_await throws operation_aborted) ends that task only.
asio::awaitable<void> contained(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}
}  // namespace

asio::awaitable<void> run_all(std::vector<asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, contained(std::move(tasks.front())), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, contained(std::move(t)), asio::deferred));
  // wait_for_all: every task runs to its end; the caller's cancellation is passed on to each of them.
  (void)co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace tervik
