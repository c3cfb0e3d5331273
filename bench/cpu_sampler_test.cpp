// The CPU sampler against real threads of this test process and a real child that exits: wide margins only,
// since CI machines are busy; the waits are for events (a thread running, a child gone), not for speed.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/cpu_sampler.hpp"
#include "common/temp_dir_for_test.hpp"
#include "common/thread_name.hpp"
#include "platform/thread_setup.hpp"
#include "testing/program_run.hpp"
#include "testing/wait.hpp"

namespace tervik::bench {
namespace {

using Steady = std::chrono::steady_clock;

// A thread with an OS name that either spins or blocks until it is told to stop.
class NamedThread {
 public:
  NamedThread(const char* name, bool spin) {
    thread_ = std::thread([this, name, spin] {
      (void)set_current_thread_name(name);  // cut to 15 characters, as the datapath threads are
      started_.store(true);
      if (spin) {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
        return;
      }
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stop_.load(); });
    });
    while (!started_.load()) std::this_thread::yield();
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0) clock_ = CLOCK_THREAD_CPUTIME_ID;
  }
  /// The CPU time this thread has used: the truth the sampler's figures are held against.
  [[nodiscard]] double cpu_seconds() const {
    timespec ts{};
    ::clock_gettime(clock_, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  /// Waits until the thread has used `seconds` more CPU than at `from` (however long a busy machine takes).
  void wait_for_cpu(double from, double seconds) const {
    (void)testing::eventually([&] { return cpu_seconds() - from >= seconds; }, std::chrono::minutes(2));
  }
  ~NamedThread() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  clockid_t clock_ = CLOCK_THREAD_CPUTIME_ID;
};

// Figures are asked for a one-second interval, so a percentage reads as hundredths of a CPU second; the threads'
// own CPU clocks bracket what the sampler must see, whatever share of the machine the test gets.
constexpr double kPerSecond = 1.0;

TEST(ProcessCpuSampler, SeesASpinningThreadNearAFullCoreAndAnIdleOneNearZero) {
  // Names are cut to 15 characters by the OS and grouped on that.
  NamedThread spin_a("hvz-spin", true);
  NamedThread idle("hvz-idle-sleeper", false);
  const auto own = static_cast<std::uint32_t>(::getpid());
  const double outer_from = spin_a.cpu_seconds();
  auto sampler = ProcessCpuSampler::start(own);
  const double inner_from = spin_a.cpu_seconds();
  ASSERT_TRUE(sampler.found());
  ASSERT_TRUE(sampler.has_thread_table());
  spin_a.wait_for_cpu(inner_from, 0.3);
  const double inner_to = spin_a.cpu_seconds();
  const IntervalFigures f = sampler.sample_interval(kPerSecond);
  const double outer_to = spin_a.cpu_seconds();
  ASSERT_TRUE(f.exact_pct.has_value());
  ASSERT_TRUE(f.ticks_pct.has_value());
  ASSERT_TRUE(f.thread_pct.has_value());
  const auto& threads = *f.thread_pct;
  ASSERT_TRUE(threads.contains("hvz-spin"));
  ASSERT_TRUE(threads.contains("hvz-idle-sleepe")) << "the 15-character OS name";
  // The spinner's figure lies between its own CPU time inside and around the sampled interval.
  EXPECT_GE(threads.at("hvz-spin"), (inner_to - inner_from) * 100.0 - 0.5);
  EXPECT_LE(threads.at("hvz-spin"), (outer_to - outer_from) * 100.0 + 0.5);
  EXPECT_LT(threads.at("hvz-idle-sleepe"), 2.0);
  EXPECT_GE(*f.exact_pct, threads.at("hvz-spin") - 1.0) << "the process figure holds its threads";
  EXPECT_GT(*f.ticks_pct, 10.0) << "clock ticks of at least a tenth of a second";

  // A second thread of the same name adds to the same entry; the newcomer is found by the rediscovery that
  // its unattributed runtime sets off, and counted from the interval after it.
  NamedThread spin_b("hvz-spin", true);
  spin_b.wait_for_cpu(0.0, 0.1);
  const std::uint64_t passes_before = sampler.discovery_passes();
  const IntervalFigures g = sampler.sample_interval(kPerSecond);
  ASSERT_TRUE(g.thread_pct.has_value());
  ASSERT_TRUE(g.thread_pct->contains("(unattributed)"));
  EXPECT_GT(g.thread_pct->at("(unattributed)"), 2.0);
  EXPECT_EQ(sampler.discovery_passes(), passes_before + 1);
  const double a_from = spin_a.cpu_seconds();
  const double b_from = spin_b.cpu_seconds();
  spin_a.wait_for_cpu(a_from, 0.3);
  const double both = (spin_a.cpu_seconds() - a_from) + (spin_b.cpu_seconds() - b_from);
  const IntervalFigures h = sampler.sample_interval(kPerSecond);
  ASSERT_TRUE(h.thread_pct.has_value());
  EXPECT_GE(h.thread_pct->at("hvz-spin"), both * 100.0 - 0.5) << "both threads of the name";
  const auto rest = h.thread_pct->find("(unattributed)");
  EXPECT_LT(rest == h.thread_pct->end() ? 0.0 : rest->second, 10.0) << "the newcomer is tracked under its name";
}

TEST(ProcessCpuSampler, NoProcessGivesNoFigures) {
  auto sampler = ProcessCpuSampler::start(std::nullopt);
  EXPECT_FALSE(sampler.found());
  EXPECT_FALSE(sampler.has_thread_table());
  const IntervalFigures f = sampler.sample_interval(1.0);
  EXPECT_FALSE(f.exact_pct || f.ticks_pct || f.thread_pct);
  EXPECT_GT(tsc_rate(), 0.0);
}

TEST(ProcessCpuSampler, FiguresStopWhenTheProcessExits) {
  TempDirForTest dir;
  tervik::testing::ProgramRun child("/bin/sleep", {"60"}, {}, dir.path().string());
  auto sampler = ProcessCpuSampler::start(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(sampler.found());
  const IntervalFigures idle = sampler.sample_interval(0.1);
  ASSERT_TRUE(idle.exact_pct && idle.thread_pct);
  EXPECT_LT(*idle.exact_pct, 50.0);
  child.signal(SIGKILL);
  ASSERT_TRUE(child.wait().has_value());
  const IntervalFigures gone = sampler.sample_interval(0.1);
  EXPECT_FALSE(gone.exact_pct || gone.ticks_pct || gone.thread_pct);
}

TEST(ProcessCpuSampler, CycleConversionUsesTheCalibratedRate) {
  const double rate = tsc_rate();
  ASSERT_GT(rate, 0.0);
  EXPECT_EQ(tsc_rate(), rate) << "calibrated once";
  EXPECT_EQ(cycles_to_duration(0), Nanos{0});
  const auto one_second = cycles_to_duration(static_cast<std::uint64_t>(rate));
  EXPECT_NEAR(static_cast<double>(one_second.count()), 1e9, 2.0);
}

}  // namespace
}  // namespace tervik::bench
