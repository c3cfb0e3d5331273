#include "service/subsystem.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/with_deadline.hpp"

namespace tervik::service {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Signal = asio::experimental::channel<void(boost::system::error_code)>;

enum class Start { kOk, kFail, kUntilCancelled };
enum class Stop { kAtOnce, kUntilDeadline };

// Writes what it is asked to do into a journal shared by the list; a start that waits until it is cancelled
// first says so on `blocked`.
class Recorded final : public Subsystem {
 public:
  Recorded(std::string name, std::vector<std::string>& journal, Signal& blocked, Start start = Start::kOk,
           Stop stop = Stop::kAtOnce)
      : name_(std::move(name)), journal_(journal), blocked_(blocked), start_(start), stop_(stop) {}

  std::string_view name() const override { return name_; }

  asio::awaitable<std::expected<void, StartupError>> start() override {
    journal_.push_back("start " + name_);
    if (start_ == Start::kFail) co_return std::unexpected(StartupError("no socket").context("binding " + name_));
    if (start_ == Start::kUntilCancelled) {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      (void)blocked_.try_send(boost::system::error_code{});
      auto [ec] = co_await never.async_wait(kTuple);
      journal_.push_back(ec == asio::error::operation_aborted ? "start " + name_ + " cancelled" : "?");
      co_return std::unexpected(StartupError("cancelled"));
    }
    co_return std::expected<void, StartupError>{};
  }

  asio::awaitable<void> stop(StopDeadline deadline) override {
    if (stop_ == Stop::kUntilDeadline) {
      const bool finished = co_await with_deadline(
          []() -> asio::awaitable<void> {
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(kTuple);
          }(),
          deadline);
      journal_.push_back(finished ? "stop " + name_ : "stop " + name_ + " gave up at the deadline");
      co_return;
    }
    journal_.push_back("stop " + name_);
  }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  Signal& blocked_;
  Start start_;
  Stop stop_;
};

void run(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();  // returns only when nothing is left running: a task left behind would hang here
  EXPECT_TRUE(done);
}

// The service stops while each subsystem in turn is mid-start: that start is cancelled, every subsystem whose
// start began is stopped in reverse order, the later ones are never touched, and nothing is left running.
TEST(SubsystemList, StopWhileASubsystemIsMidStart) {
  const char* names[] = {"engine", "safety", "ipc"};
  for (std::size_t mid = 0; mid < std::size(names); ++mid) {
    SCOPED_TRACE(names[mid]);
    asio::io_context io;
    std::vector<std::string> journal;
    Signal blocked(io, 1);
    std::vector<std::shared_ptr<Subsystem>> parts;
    for (std::size_t i = 0; i < std::size(names); ++i) {
      parts.push_back(
          std::make_shared<Recorded>(names[i], journal, blocked, i == mid ? Start::kUntilCancelled : Start::kOk));
    }
    SubsystemList list(std::move(parts));
    run(io, [&]() -> asio::awaitable<void> {
      auto outcome = co_await (list.start() || blocked.async_receive(kTuple));
      EXPECT_EQ(outcome.index(), 1u) << "the stop came first";
      co_await list.stop(1h);
    }());
    std::vector<std::string> want;
    for (std::size_t i = 0; i <= mid; ++i) want.push_back(std::string("start ") + names[i]);
    want.push_back(std::string("start ") + names[mid] + " cancelled");
    for (std::size_t i = mid + 1; i-- > 0;) want.push_back(std::string("stop ") + names[i]);
    EXPECT_EQ(journal, want);
  }
}

TEST(SubsystemList, AFailedStartStopsWhatBeganInReverseAndKeepsTheErrorAsItWas) {
  asio::io_context io;
  std::vector<std::string> journal;
  Signal blocked(io, 1);
  SubsystemList list({std::make_shared<Recorded>("engine", journal, blocked),
                      std::make_shared<Recorded>("ipc", journal, blocked, Start::kFail),
                      std::make_shared<Recorded>("later", journal, blocked)});
  run(io, [&]() -> asio::awaitable<void> {
    auto started = co_await list.start();
    EXPECT_FALSE(started.has_value());
    if (!started) {
      EXPECT_EQ(started.error().chain(), (std::vector<std::string>{"binding ipc", "no socket"}));
    }
    co_await list.stop(1h);
    co_await list.stop(1h);  // a second stop stops nothing
  }());
  EXPECT_EQ(journal, (std::vector<std::string>{"start engine", "start ipc", "stop ipc", "stop engine"}));
}

// A stop that cannot finish gives up at the deadline, and the stops after it still run. A budget of nothing
// makes the deadline pass at once, whatever the machine's speed.
TEST(SubsystemList, AStopThatCannotFinishGivesUpAtTheDeadlineAndTheRestStillStop) {
  asio::io_context io;
  std::vector<std::string> journal;
  Signal blocked(io, 1);
  SubsystemList list({std::make_shared<Recorded>("engine", journal, blocked),
                      std::make_shared<Recorded>("ipc", journal, blocked, Start::kOk, Stop::kUntilDeadline)});
  run(io, [&]() -> asio::awaitable<void> {
    const auto started = co_await list.start();
    EXPECT_TRUE(started.has_value());
    co_await list.stop(0s);
  }());
  EXPECT_EQ(journal,
            (std::vector<std::string>{"start engine", "start ipc", "stop ipc gave up at the deadline", "stop engine"}));
}

// The stop budget comes from a setting (the drain time-out and a second): the largest one means "no limit", never a
// deadline that wrapped round into the past.
TEST(SubsystemList, TheLargestBudgetGivesTheFurthestDeadline) {
  struct SeesDeadline final : Subsystem {
    std::string_view name() const override { return "sees"; }
    asio::awaitable<std::expected<void, StartupError>> start() override {
      co_return std::expected<void, StartupError>{};
    }
    asio::awaitable<void> stop(StopDeadline deadline) override {
      seen = deadline;
      co_return;
    }
    StopDeadline seen{};
  };
  for (const auto budget : {std::chrono::steady_clock::duration::max(),
                            std::chrono::steady_clock::duration::max() - std::chrono::seconds(1)}) {
    asio::io_context io;
    auto part = std::make_shared<SeesDeadline>();
    SubsystemList list({part});
    run(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await list.start()).has_value());
      co_await list.stop(budget);
    }());
    EXPECT_EQ(part->seen, StopDeadline::max());
  }
}

}  // namespace
}  // namespace tervik::service
