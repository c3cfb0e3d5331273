#pragma once
// Runs an awaitable under a time limit. Heavy Asio headers: include from .cpp files only.
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik::quic {

/// The operation's result, or none when the limit expired first (the operation is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> with_time_limit(boost::asio::awaitable<T> op,
                                                         std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

}  // namespace tervik::quic
