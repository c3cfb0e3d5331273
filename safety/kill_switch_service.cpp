#include "safety/kill_switch_service.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "common/deadline.hpp"
#include "safety/log_target.hpp"

namespace tervik::safety {
namespace asio = boost::asio;

namespace {

std::string cid_text(std::uint64_t id) {
  return fmt::format("{:016x}", id);
}

}  // namespace

std::chrono::milliseconds effective_poll_interval(std::chrono::milliseconds configured) {
  if (configured > std::chrono::milliseconds::zero()) return configured;
  log::info(kLogTarget, "kill-switch poll interval of 0 ms: using the default",
            {log::field("interval_ms", kDefaultKillSwitchPoll.count())});
  return kDefaultKillSwitchPoll;
}

KillSwitchService::KillSwitchService(std::shared_ptr<SafetyStatusSource> source,
                                     std::shared_ptr<engine::ManualSessionEngine> engine, const Clock& clock,
                                     EngineErrorText error_text)
    : source_(std::move(source)),
      engine_(std::move(engine)),
      clock_(clock),
      error_text_(std::move(error_text)),
      channel_(std::make_shared<EventBroadcast<ipc::SafetyEvent>>(kSecurityEventCapacity)) {}

std::string KillSwitchService::lookup_game_id(std::string_view text) const {
  return safety::lookup_game_id(text);
}

std::optional<KillSwitchEntry> KillSwitchService::active_entry(std::string_view game) const {
  const std::string key = lookup_game_id(game);
  std::shared_lock lock(table_mutex_);
  const auto found = table_.find(key);
  if (found == table_.end() || !found->second.enabled) return std::nullopt;
  return found->second;
}

std::vector<KillSwitchEntry> KillSwitchService::kill_switch_snapshot() const {
  std::vector<KillSwitchEntry> out;
  {
    std::shared_lock lock(table_mutex_);
    out.reserve(table_.size());
    for (const auto& [key, entry] : table_) out.push_back(entry);
  }
  std::ranges::sort(out, {}, &KillSwitchEntry::game_id);
  return out;
}

std::optional<SafetyService::KillSwitch> KillSwitchService::active_kill_switch(std::string_view game) {
  auto entry = active_entry(game);
  if (!entry) return std::nullopt;
  return KillSwitch{std::move(entry->game_id), std::move(entry->reason)};
}

std::vector<std::string> KillSwitchService::active_kill_switch_ids() {
  std::vector<std::string> ids;
  for (auto& e : kill_switch_snapshot()) ids.push_back(std::move(e.game_id));
  return ids;
}

std::vector<ipc::SafetyEvent> KillSwitchService::list_security_events() {
  std::shared_lock lock(events_mutex_);
  return {events_.begin(), events_.end()};
}

void KillSwitchService::record(const ipc::SafetyEvent& event) {
  std::unique_lock lock(events_mutex_);
  events_.push_back(event);
  if (events_.size() > kMaxKeptSecurityEvents) events_.pop_front();
}

asio::awaitable<std::expected<std::vector<ipc::SafetyEvent>, ipc::ServiceError>>
KillSwitchService::sync_kill_switches() {
  auto status = co_await source_->fetch_status();
  if (!status) co_return std::unexpected(std::move(status.error()));

  std::size_t over_limit = 0;
  {
    std::unique_lock lock(table_mutex_);
    table_.clear();
    for (const auto& received : status->active_killswitches) {
      if (!received.enabled) continue;
      KillSwitchEntry entry{truncate_utf8(received.game_id, kMaxGameIdBytes), true,
                            truncate_utf8(received.reason, kMaxReasonBytes), received.updated_at_ms};
      // The key comes from the whole id, so capping the kept text never changes which game is switched off.
      std::string key = lookup_game_id(received.game_id);
      if (!table_.contains(key) && table_.size() >= kMaxKillSwitches) {
        ++over_limit;
        continue;
      }
      table_.insert_or_assign(std::move(key), std::move(entry));
    }
  }
  if (over_limit != 0) {
    log::warn(kLogTarget, "kill switches over the limit ignored",
              {log::field("ignored", over_limit), log::field("limit", kMaxKillSwitches)});
  }

  std::vector<ipc::SafetyEvent> recorded;
  if (!engine_) co_return recorded;
  for (const auto& session : engine_->snapshot_sessions()) {
    const auto entry = active_entry(session.game_name);
    if (!entry) continue;
    log::warn(kLogTarget, "Remote kill-switch active: aborting acceleration and reverting to native OS bypass",
              {log::field("cid", cid_text(session.connection_id)), log::field("pid", session.pid),
               log::field("game", session.game_name), log::field("reason", entry->reason)});
    auto stopped = co_await engine_->stop_session(session.connection_id);
    if (!stopped) {
      log::warn(kLogTarget, "session stop during kill-switch bypass reported error",
                {log::field("cid", cid_text(session.connection_id)),
                 log::field("error", error_text_ ? error_text_(stopped.error()) : stopped.error().debug())});
    }
    ipc::SafetyEvent event{clock_.unix_ms(), "killswitch_bypass",
                           entry->game_id,   truncate_utf8(session.game_name, kMaxGameNameBytes),
                           session.pid,      "reverted_to_native_bypass",
                           entry->reason};
    record(event);
    channel_->publish(event);
    recorded.push_back(std::move(event));
  }
  co_return recorded;
}

asio::awaitable<void> KillSwitchService::killswitch_sync_loop(std::chrono::milliseconds period,
                                                              std::shared_ptr<ShutdownSignal> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  const auto step = saturating_nanoseconds(effective_poll_interval(period));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const MonoTime start = MonoClock::now();
  MonoTime due = start;  // the first tick is at once
  std::uint64_t seen = shutdown->changed().count();
  for (;;) {
    timer.expires_at(due);
    auto woke = co_await (timer.async_wait(asio::use_awaitable) || shutdown->changed().wait(seen));
    if (woke.index() == 1) {
      if (!std::get<1>(woke)) co_return;  // cancelled
      seen = shutdown->changed().count();
      if (shutdown->value()) {
        log::info(kLogTarget, "kill-switch sync loop stopping");
        co_return;
      }
      continue;
    }
    auto round = co_await sync_kill_switches();
    if (!round) {
      log::debug(kLogTarget, "kill-switch sync poll check failed (ignoring transient network error)",
                 {log::field("error", round.error().message())});
    }
    // Missed ticks are skipped: one fires at once, the later ones stay on the grid counted from the start.
    const MonoTime now = MonoClock::now();
    due = deadline_after(due, step);
    if (due <= now) due = deadline_after(start, step * ((now - start) / step));
  }
}

}  // namespace tervik::safety
