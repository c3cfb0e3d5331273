#pragma once
// An operation raced against a deadline: its result, or none when the deadline comes first. The operation is
// then cancelled, and has ended before the race returns, so nothing it refers to may go away early.
// Heavy Asio headers: include from .cpp files only.
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/deadline.hpp"

namespace tervik {

/// The operation's result, or none when `deadline` passed first (a deadline already past still lets an
/// operation that is complete at once win). Cancelling the caller cancels both and gives none.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op, MonoTime deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

/// True when the operation ended before `deadline`.
[[nodiscard]] inline boost::asio::awaitable<bool> with_deadline(boost::asio::awaitable<void> op, MonoTime deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  co_return result.index() == 0;
}

/// The same with a deadline `limit` from now.
template <class T>
[[nodiscard]] auto with_time_limit(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  return with_deadline(std::move(op), deadline_after(MonoClock::now(), limit));
}

}  // namespace tervik
