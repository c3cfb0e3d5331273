// Path liveness (fresh, suspect, lost from the silence of each path's connection) and the relays' draining notices.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "supervision/session_router.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLivenessTimeout = "liveness_timeout";
constexpr std::string_view kPeerDraining = "peer_draining";
// How often a path that is not fresh is looked at again.
constexpr auto kWatchInterval = std::chrono::nanoseconds(100ms);

std::chrono::nanoseconds suspect_after(std::uint8_t role) noexcept {
  return role == kRoleStandby ? std::chrono::nanoseconds(1500ms) : std::chrono::nanoseconds(500ms);
}

}  // namespace

PathLiveness judge_path_silence(std::chrono::nanoseconds silence, std::uint8_t role) noexcept {
  const auto lost = role == kRoleStandby ? std::chrono::nanoseconds(2500ms) : std::chrono::nanoseconds(800ms);
  if (silence >= lost) return PathLiveness::Lost;
  if (silence >= suspect_after(role)) return PathLiveness::Suspect;
  return PathLiveness::Fresh;
}

std::optional<MonoTime> SessionRouter::check_path_liveness(MonoTime now) {
  struct Sample {
    LinkPtr link;
    bool primary;
  };
  std::array<Sample, 3> samples;
  std::array<quic::PathSlot, 3> judged;
  std::size_t n = 0;
  bool changed = false;
  bool all_fresh = true;
  std::optional<MonoTime> first_suspect;
  const void* first_conn = nullptr;  // the connection whose silence gives first_suspect
  {
    std::shared_lock lock(slots_mu_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      PathSlot* s = slots_[i].get();
      if (!s || !s->open()) continue;
      std::lock_guard live(s->liveness_mu);
      const std::uint64_t count = s->link->connection->received_udp_datagrams();
      if (count != s->rx_datagrams_seen) {
        s->rx_datagrams_seen = count;
        // The check runs seldom while every path is fresh, so the connection says when it last heard its relay;
        // a path never hears anything earlier than it was last known to.
        const auto age = std::min(s->link->connection->since_last_received(), now.time_since_epoch());
        s->rx_progress_at = std::max(s->rx_progress_at, now - age);
      }
      const auto silence = now > s->rx_progress_at ? now - s->rx_progress_at : std::chrono::nanoseconds(0);
      const std::uint8_t role = i == 0 ? kRolePrimary : s->link->request_type;
      const PathLiveness state = judge_path_silence(silence, role);
      if (state == PathLiveness::Fresh) {
        const MonoTime at = s->rx_progress_at + suspect_after(role);
        if (!first_suspect || at < *first_suspect) {
          first_suspect = at;
          first_conn = s->link->connection.get();
        }
      } else {
        all_fresh = false;
      }
      const std::uint8_t flag = state == PathLiveness::Fresh ? 0 : 1;
      if (s->not_fresh.exchange(flag) != flag) changed = true;
      samples[n] = Sample{s->link, i == 0};
      judged[n] = quic::PathSlot{s->rx_progress_at, state, role};
      ++n;
    }
  }
  if (changed) bump_generation();
  if (n == 0) return std::nullopt;
  const MonoTime due = all_fresh ? *first_suspect : now + kWatchInterval;
  liveness_watched_.store(all_fresh ? first_conn : nullptr, std::memory_order_relaxed);
  const quic::PathLossVerdict verdict = quic::scan_probe_slots(std::span(judged.data(), n));
  if (verdict.kind == quic::PathLossVerdict::Kind::AllLost) {
    if (all_silent_.exchange(1) == 0) bump(counters_.liveness_all_silent);
    return due;
  }
  if (all_silent_.exchange(0) != 0) {
    std::lock_guard lock(hold_off_mu_);
    hold_off_until_ = now + kHoldOffAfterSilence;
  }
  {
    std::lock_guard lock(hold_off_mu_);
    if (hold_off_until_ && now < *hold_off_until_) return due;
  }
  if (verdict.isolated.empty()) return due;
  bool primary_closed = false;
  for (const std::size_t k : verdict.isolated) {
    quic::close_relay_connection(*samples[k].link, kLivenessTimeout);
    bump(counters_.liveness_failures);
    primary_closed = primary_closed || samples[k].primary;
  }
  bump_generation();
  if (primary_closed) (void)refresh_path_state();
  return now + kWatchInterval;
}

void SessionRouter::arm_liveness_nudge(std::optional<MonoTime> due) noexcept {
  const bool armed = due && liveness_watched_.load(std::memory_order_relaxed) != nullptr;
  liveness_nudge_at_.store(armed ? (*due - kLivenessNudgeLead).time_since_epoch().count() : kNoNudge,
                           std::memory_order_relaxed);
}

bool SessionRouter::note_path_heard(const void* conn) noexcept {
  std::int64_t at = liveness_nudge_at_.load(std::memory_order_relaxed);
  if (at == kNoNudge || conn != liveness_watched_.load(std::memory_order_relaxed)) return false;
  if (clock_->mono_now().time_since_epoch().count() < at) return false;
  // One wake-up per arming, however many reads race here; the pass it causes arms the next.
  if (!liveness_nudge_at_.compare_exchange_strong(at, kNoNudge, std::memory_order_relaxed)) return false;
  pacing_wakeup_.notify();
  return true;
}

void SessionRouter::handle_peer_draining(std::uint32_t path_id) {
  SlotPtr to_close;
  bool replaced_primary = false;
  {
    std::unique_lock lock(slots_mu_);
    auto mark = [&](PathSlot& s) {
      if (s.draining.exchange(1) == 0) bump(counters_.drain_notices);
    };
    SlotPtr& pri = slots_[0];
    SlotPtr& sec = slots_[1];
    SlotPtr& sby = slots_[2];
    if (pri && pri->path_id == path_id) {
      mark(*pri);
      const bool sec_ok = sec && sec->open() && sec->draining.load() == 0;
      bool move = false;
      if (sec_ok) {
        if (pri->egress_id != path_id && sec->egress_id == pri->egress_id) {
          move = true;
        } else {
          std::lock_guard flows(flows_mu_);
          bool any = false, all = true;
          for (const auto& [id, e] : flows_) {
            if (!e.is_bound()) continue;
            any = true;
            std::uint8_t kind = 0;
            if (!e.bound_egress || *e.bound_egress == path_id || !sec->reaches(*e.bound_egress, kind)) {
              all = false;
              break;
            }
          }
          move = any && all;
        }
      }
      if (move) {
        set_budget_from(*sec->link);
        to_close = std::exchange(pri, std::move(sec));
        replaced_primary = true;
        {
          std::lock_guard mp_lock(mp_mu_);
          multipath_.swap_path_records();
          multipath_.reset_path_record(1);
        }
        bump(counters_.ingress_failovers);
        bump(counters_.drain_migrations);
      }
    } else if (sec && sec->path_id == path_id) {
      mark(*sec);
      if (sec->egress_id != path_id) {
        to_close = std::move(sec);
        std::lock_guard mp_lock(mp_mu_);
        multipath_.reset_path_record(1);
      }
    } else if (sby && sby->path_id == path_id) {
      mark(*sby);
      to_close = std::move(sby);
    }
  }
  bump_generation();
  if (replaced_primary) paths_moved();
  if (!to_close) return;
  const bool delayed = replaced_primary && count_router_flows() > 0;
  close_later(std::move(to_close), delayed);
}

void SessionRouter::close_later(SlotPtr slot, bool delayed) {
  if (!delayed || !executor_) {
    quic::close_relay_connection(*slot->link, kPeerDraining);
    slot->task.abort();
    return;
  }
  std::shared_ptr<PathSlot> owned(std::move(slot));
  // A cancelled wait (the router is going) closes the path at once instead of after the delay.
  const bool spawned = delayed_closes_.spawn(executor_, [owned]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, kDrainCloseDelay);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    quic::close_relay_connection(*owned->link, kPeerDraining);
    owned->task.abort();
  });
  if (!spawned) {
    quic::close_relay_connection(*owned->link, kPeerDraining);
    owned->task.abort();
  }
}

}  // namespace tervik::supervision
