// The router's own tasks: the pacing task (liveness when it is due, upkeep every second, each first-packet hold
// released at its deadline) and one receive task per path.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/datagram_receive.hpp"
#include "supervision/session_router.hpp"

namespace tervik::supervision {

using namespace std::chrono_literals;

void SessionRouter::tick_paths(MonoTime now) {
  {
    std::shared_lock lock(slots_mu_);
    for (const SlotPtr& s : slots_)
      if (s && s->open()) s->link->max_datagram_size.store(s->link->connection->max_datagram_size().value_or(0));
  }
  std::lock_guard lock(mp_mu_);
  drain_pending_counters_locked();
  const mp::MultipathDecision before = multipath_.redundancy_active();
  (void)multipath_.tick_multipath(now);
  if (multipath_.redundancy_active() != before) bump_generation();
}

asio::awaitable<void> run_pacing_task(std::shared_ptr<SessionRouter> router) {
  using namespace asio::experimental::awaitable_operators;
  const Clock& clock = router->clock();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  MonoTime next_slow = clock.mono_now();
  for (;;) {
    router->count_pacing_pass();
    const std::uint64_t seen = router->pacing_wakeup().count();
    const MonoTime now = clock.mono_now();
    // Liveness runs on every pass, cheap next to the wake-up itself: one may have placed a path the check has not
    // seen, or read the path the check waits for. Between passes the task sleeps for as long as no path can change
    // state, unless a read of that path moves the check on first.
    const std::optional<MonoTime> liveness = router->check_path_liveness(now);
    if (now >= next_slow) {
      (void)router->sweep_idle_flows(now);
      router->tick_paths(now);
      next_slow = now + 1s;
    }
    router->arm_liveness_nudge(liveness);
    const std::optional<MonoTime> hold = router->sweep_holds(clock.mono_now());
    // A late tick delays the following ones rather than bursting.
    MonoTime wake = next_slow;
    if (liveness && *liveness < wake) wake = *liveness;
    if (hold && *hold < wake) wake = *hold;
    const auto wait = wake > clock.mono_now() ? wake - clock.mono_now() : std::chrono::nanoseconds(0);
    timer.expires_after(wait);
    boost::system::error_code ec;
    auto which = co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                           router->pacing_wakeup().wait(seen));
    if (which.index() == 1 && !std::get<1>(which)) co_return;  // cancelled
    if (ec == asio::error::operation_aborted && which.index() == 0) co_return;
  }
}

asio::awaitable<void> run_path_router(std::weak_ptr<SessionRouter> weak, std::uint32_t path_id, LinkPtr link) {
  Bytes buffer;
  for (;;) {
    auto received = co_await quic::receive_session_datagram(*link, buffer);
    if (!received) co_return;
    auto router = weak.lock();
    if (!router) co_return;
    router->on_path_message(path_id, received->message.message, received->received_at);
  }
}

}  // namespace tervik::supervision
