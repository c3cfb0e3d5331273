#pragma once
// The remote kill switches: the table of enabled switches (one per canonical game id, replaced as a whole
// after every successful poll), the sync task that polls the endpoint and stops the manual sessions of
// switched-off games, and the security events that record each stop.
//
// Locks: the table's read-write lock and the event list's read-write lock are never held together, and
// neither is held while fetching, snapshotting or stopping sessions, or sending on the channel.
//
// Texts from the network end up in replies that the desktop client reads with a 65,536-byte line limit, so
// they are capped when they enter: a reason at 512 bytes, a game id at 128 bytes (both at a character
// boundary), at most 256 switches, and the newest 128 security events are kept.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/event_broadcast.hpp"
#include "common/wakeup.hpp"
#include "engine/manual_session_engine.hpp"
#include "safety/game_id.hpp"
#include "safety/safety_endpoint.hpp"
#include "safety/safety_service.hpp"

namespace tervik::safety {

inline constexpr std::size_t kMaxReasonBytes = 512;
inline constexpr std::size_t kMaxGameIdBytes = 128;
inline constexpr std::size_t kMaxGameNameBytes = 512;
inline constexpr std::size_t kMaxKillSwitches = 256;
inline constexpr std::size_t kMaxKeptSecurityEvents = 128;
inline constexpr std::size_t kSecurityEventCapacity = 128;
inline constexpr std::chrono::milliseconds kDefaultKillSwitchPoll{5000};

/// A boolean that the sync task watches between rounds.
class ShutdownSignal {
 public:
  void set(bool value) {
    value_.store(value, std::memory_order_release);
    changed_.notify();
  }
  [[nodiscard]] bool value() const noexcept { return value_.load(std::memory_order_acquire); }
  [[nodiscard]] Wakeup& changed() noexcept { return changed_; }

 private:
  std::atomic<bool> value_{false};
  Wakeup changed_;
};

/// The poll period in force: 0 means the default (logged once, when the task starts).
[[nodiscard]] std::chrono::milliseconds effective_poll_interval(std::chrono::milliseconds configured);

class KillSwitchService final : public SafetyService {
 public:
  /// How an engine failure reads in the log (the service gives the IPC reply's message).
  using EngineErrorText = std::function<std::string(const engine::EngineError&)>;

  /// `clock` gives the events' times; `error_text` (none: the error's debug form) renders the engine's stop
  /// failures. Game names are mapped with the compiled profiles.
  KillSwitchService(std::shared_ptr<SafetyStatusSource> source, std::shared_ptr<engine::ManualSessionEngine> engine,
                    const Clock& clock = SystemClock::instance(), EngineErrorText error_text = {});

  /// A copy of the enabled switch of a game identifier (any name the lookup maps to the same id).
  [[nodiscard]] std::optional<KillSwitchEntry> active_entry(std::string_view game) const;
  /// Copies of every enabled switch, by game_id in ascending byte order.
  [[nodiscard]] std::vector<KillSwitchEntry> kill_switch_snapshot() const;
  /// The canonical id of a game identifier.
  [[nodiscard]] std::string lookup_game_id(std::string_view text) const;

  std::optional<KillSwitch> active_kill_switch(std::string_view game) override;
  std::vector<std::string> active_kill_switch_ids() override;
  std::vector<ipc::SafetyEvent> list_security_events() override;
  std::shared_ptr<EventBroadcast<ipc::SafetyEvent>> security_event_channel() override { return channel_; }

  /// One round: fetch, rebuild the table, stop the sessions of switched-off games. The events recorded in it,
  /// or the fetch's failure (the table is then unchanged).
  boost::asio::awaitable<std::expected<std::vector<ipc::SafetyEvent>, ipc::ServiceError>> sync_kill_switches();

  /// The sync task: a round at once and then one per period (missed ticks skipped), until `shutdown` is set
  /// to true; a round in progress always completes. Failed rounds are logged at debug level.
  boost::asio::awaitable<void> killswitch_sync_loop(std::chrono::milliseconds period,
                                                    std::shared_ptr<ShutdownSignal> shutdown);

 private:
  void record(const ipc::SafetyEvent& event);

  const std::shared_ptr<SafetyStatusSource> source_;
  const std::shared_ptr<engine::ManualSessionEngine> engine_;
  const Clock& clock_;
  const EngineErrorText error_text_;
  mutable std::shared_mutex table_mutex_;
  std::unordered_map<std::string, KillSwitchEntry> table_;
  mutable std::shared_mutex events_mutex_;
  std::deque<ipc::SafetyEvent> events_;
  const std::shared_ptr<EventBroadcast<ipc::SafetyEvent>> channel_;
};

}  // namespace tervik::safety
