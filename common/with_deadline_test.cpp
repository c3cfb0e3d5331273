#include "common/with_deadline.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "common/wakeup.hpp"

namespace tervik {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A deadline far away never passes during a test; one already past has passed at once. Neither depends on
// how fast the machine is.
const MonoTime kFarAway = MonoClock::now() + 24h;
const MonoTime kPassed = MonoClock::now() - 1s;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  io.restart();
  return std::move(*out);
}

TEST(WithDeadline, ResultBeforeTheDeadlineAndNoneAfterIt) {
  asio::io_context io;
  Wakeup never;  // nobody notifies it: an operation that never ends by itself
  bool ended_cancelled = false;
  auto endless = [&]() -> asio::awaitable<int> {
    ended_cancelled = !co_await never.wait(never.count());
    co_return 1;
  };
  auto at_once = []() -> asio::awaitable<int> { co_return 7; };

  EXPECT_EQ(run(io, with_deadline(at_once(), kFarAway)), 7);
  EXPECT_EQ(run(io, with_deadline(at_once(), kPassed)), 7) << "an operation complete at once still wins";
  EXPECT_EQ(run(io, with_deadline(endless(), kPassed)), std::nullopt);
  EXPECT_TRUE(ended_cancelled) << "the operation is cancelled and has ended when the race returns";
  EXPECT_EQ(run(io, with_time_limit(at_once(), 24h)), 7);
}

TEST(WithDeadline, OperationWithoutAValue) {
  asio::io_context io;
  Wakeup never;
  auto endless = [&]() -> asio::awaitable<void> { (void)co_await never.wait(never.count()); };
  auto at_once = []() -> asio::awaitable<void> { co_return; };
  EXPECT_TRUE(run(io, with_deadline(at_once(), kFarAway)));
  EXPECT_FALSE(run(io, with_deadline(endless(), kPassed)));
}

}  // namespace
}  // namespace tervik
