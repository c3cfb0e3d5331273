#pragma once
// Template part of service_runtime.hpp.
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>

namespace tervik::service {

template <class T>
T ServiceRuntime::block_on(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      failure = e;
    } else {
      result.emplace(std::move(value));
    }
  });
  main_.run();
  main_.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tervik::service
