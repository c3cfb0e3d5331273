#include "common/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <latch>
#include <string>

#include "common/blocking_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tervik {
namespace {

std::string os_name_of_this_thread() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadName, TheThreadIsNamedBeforeItsBodyRunsAndTheOsNameIsCut) {
  std::string short_seen, long_seen;
  auto a = start_named_thread("hvz-netwatch", [&] { short_seen = os_name_of_this_thread(); });
  auto b = start_named_thread(std::string("hvz-wfp-supervisor"), [&] { long_seen = os_name_of_this_thread(); });
  a.join();
  b.join();
  EXPECT_EQ(short_seen, "hvz-netwatch");
  EXPECT_EQ(long_seen, "hvz-wfp-supervi");
}

// Whoever looks for the thread by its name right after starting it (a test, a CPU sampler) finds it, even when the
// new thread has not run yet on a busy machine.
TEST(ThreadName, TheNameHoldsOnceTheStartReturns) {
  std::latch release(1);
  auto t = start_named_thread("hvz-nft-dp", [&] { release.wait(); });
  char buf[32] = {};
  pthread_getname_np(t.native_handle(), buf, sizeof buf);
  release.count_down();
  t.join();
  EXPECT_STREQ(buf, "hvz-nft-dp");
}

TEST(ThreadName, BlockingWorkRunsOnNamedThreads) {
  boost::asio::io_context io;
  BlockingExecutor blocking(2);
  std::string seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        seen = co_await blocking.run_blocking([] { return os_name_of_this_thread(); });
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(seen == "hvz-blocking-0" || seen == "hvz-blocking-1") << seen;
}

}  // namespace
}  // namespace tervik
