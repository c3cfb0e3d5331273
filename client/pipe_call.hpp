#pragma once
// One service call: the first token, then, only after an "unauthorized" refusal, each fallback token on a new
// connection, all under one time limit that counts from the start of the call.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "client/ipc_client_error.hpp"
#include "client/ipc_token.hpp"

namespace tervik::client {

template <class Reply>
struct CallOk {
  Reply reply;
  std::string endpoint;
};

/// The time limit of a request kind, by its tag: 8 s for session, route-change and statistics requests, 2 s
/// for the quick reads (capabilities, profiles, status, ping).
[[nodiscard]] std::chrono::milliseconds ipc_time_limit(std::string_view request_tag) noexcept;

/// Runs `attempt(token)` (an awaitable yielding std::expected<CallOk<Reply>, IpcClientError>) as the call's
/// rules say. When the limit passes, the pending attempt is cancelled (its connection closed) and the result
/// is kTimeout, even while a fallback token was being tried.
template <class Reply, class Attempt>
boost::asio::awaitable<std::expected<CallOk<Reply>, IpcClientError>> call_with_token_retry(const IpcTarget& target,
                                                                                           std::chrono::milliseconds limit,
                                                                                           Attempt attempt) {
  using Result = std::expected<CallOk<Reply>, IpcClientError>;
  using boost::asio::experimental::awaitable_operators::operator||;
  auto run = [&]() -> boost::asio::awaitable<Result> {
    Result first = co_await attempt(std::string_view(target.token));
    const bool unauthorized =
        !first && first.error().kind == IpcClientError::Kind::kRefused && first.error().text == "unauthorized";
    if (!unauthorized || target.fallback_tokens.empty()) co_return first;
    Result last = std::move(first);
    for (const auto& fallback : target.fallback_tokens) {
      last = co_await attempt(std::string_view(fallback.token));
      if (last) co_return last;
    }
    co_return last;
  };
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, limit);
  boost::system::error_code ec;
  auto outcome = co_await (run() || deadline.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
  if (outcome.index() == 1) co_return std::unexpected(IpcClientError::timeout());
  co_return std::get<0>(std::move(outcome));
}

}  // namespace tervik::client
