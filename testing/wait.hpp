#pragma once
// Waiting for events in tests: polls that end as soon as the condition holds; the limit only guards a hang.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <thread>

namespace tervik::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

/// Runs ready handlers until there are none; a spin never runs dry, so the cap ends it and shows it.
inline std::size_t run_until_idle(boost::asio::io_context& io) {
  std::size_t ran = 0;
  while (ran < 10'000 && io.poll_one() > 0) ++ran;
  io.restart();
  return ran;
}

}  // namespace tervik::testing
