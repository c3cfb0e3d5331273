#include "intercept/datapath_thread.hpp"

#include <atomic>
#include <system_error>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "intercept/datapath.hpp"
#include "intercept/log_target.hpp"

namespace tervik::intercept {

namespace {
std::atomic<bool> g_wfp_active{false};
}  // namespace

bool wfp_datapath_active() noexcept {
  return g_wfp_active.load(std::memory_order_relaxed);
}
void set_wfp_datapath_active(bool active) noexcept {
  g_wfp_active.store(active, std::memory_order_relaxed);
}

std::optional<platform::GamesClassRegistration> set_datapath_thread_priority(std::string_view name) {
  if (const auto ec = platform::raise_current_thread_priority()) {
    log::debug(kLogTarget, "thread priority unchanged", {log::field("error", ec.message()), log::field("name", name)});
  }
  return platform::GamesClassRegistration::join(name);
}

std::expected<std::thread, std::error_code> spawn_named_thread(std::string name, std::function<void()> body) {
  try {
    return start_named_thread(std::move(name), std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

std::expected<WaitableTimer, std::error_code> create_waitable_timer() {
  auto t = platform::WaitableTimer::create();
  if (!t) return std::unexpected(t.error());
  return WaitableTimer{std::move(*t), false};
}

std::int64_t timer_due_100ns(std::int64_t ticks, std::int64_t frequency) noexcept {
  if (ticks < 1 || frequency <= 0) ticks = 0;
  __extension__ using i128 = __int128;
  const i128 due = frequency > 0 ? static_cast<i128>(ticks) * 10'000'000 / frequency : 0;
  if (due < 2) return 1;
  return due > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(due);
}

bool arm_timer(WaitableTimer& t, std::int64_t ticks, std::int64_t frequency) noexcept {
  const std::int64_t due = timer_due_100ns(ticks, frequency);
  const auto ns = due > INT64_MAX / 100 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(due * 100);
  if (t.timer.arm(ns)) return false;
  t.armed = true;
  return true;
}

void cancel_timer(WaitableTimer& t) noexcept {
  if (!t.armed) return;
  (void)t.timer.cancel();
  t.armed = false;
}

std::expected<std::int64_t, InterceptError> qpc_frequency() {
  if (kPerfCounterFrequency <= 0) return std::unexpected(InterceptError::io("QueryPerformanceFrequency unavailable"));
  return kPerfCounterFrequency;
}

}  // namespace tervik::intercept
