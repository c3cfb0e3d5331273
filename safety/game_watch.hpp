#pragma once
// The game watch: which processes of the watched games run, announced as GameEvents in the log and on a
// broadcast channel.
//
// Owns, under the state lock, the rule set of every watched game and the tracked-process table (the Started
// events published per process instance); under the thread-control lock, the two watch threads. The two
// locks are never held together, and events are published only after the state lock is released.
//
// Processes are found by the watch thread "hvz-game-watch" (a scan of the process list every 10 s, or at once
// on a rescan request) and by the bind watch "hvz-game-bind-watch" (a process is classified the moment it
// binds a UDP socket). Ends are found by waiting on a pidfd of each tracked process (poll, with an eventfd
// as the wake event; at most kMaxWaitedProcesses are waited on, the rest are found by the scan), by the scan
// (the pid left the process list) and by rule changes (the process no longer matches).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/event_broadcast.hpp"
#include "intercept/udp_bind_watch.hpp"
#include "platform/os_event.hpp"
#include "safety/game_event.hpp"
#include "safety/game_rule_match.hpp"
#include "safety/process_rules.hpp"

namespace tervik::safety {

inline constexpr std::size_t kGameEventCapacity = 256;
inline constexpr std::size_t kMaxWaitedProcesses = 256;
inline constexpr std::chrono::seconds kGameScanInterval{10};

struct GameWatchConfig {
  std::chrono::milliseconds scan_interval = kGameScanInterval;
  std::size_t max_waited = kMaxWaitedProcesses;
  const Clock* clock = &SystemClock::instance();
  /// The bind watch: off leaves detection to the scan.
  bool bind_watch = true;
};

class GameWatch {
 public:
  explicit GameWatch(GameWatchConfig config = {});
  /// Stops both threads.
  ~GameWatch();
  GameWatch(const GameWatch&) = delete;
  GameWatch& operator=(const GameWatch&) = delete;

  /// Installs or replaces a game's rules (a set that matches nothing withdraws the game), announces the end
  /// of its recorded processes that the new rules no longer match, and makes sure the threads run (a running
  /// watch thread is asked to rescan). Announces no new process itself.
  void watch_game(ProcessRuleSet rules);
  /// Withdraws a game, announces the end of its recorded processes and stops both threads when it was the
  /// last game. Nothing for an unknown game.
  void unwatch_game(std::string_view game_id);

  /// Classifies one process and publishes its Started events; true when it published any. Called by both
  /// threads; two calls for the same process never announce it twice for one game.
  bool classify_process(std::uint32_t pid);
  /// Removes a process instance from the table and publishes one Exited event per Started event it had.
  void publish_game_exit(ProcessKey key);
  /// Logs and broadcasts events in order; true when the list was not empty.
  bool publish_game_events(const std::vector<GameEvent>& events);

  /// Subscribers see the events published after they subscribed.
  [[nodiscard]] EventBroadcast<GameEvent>& events() noexcept { return events_; }

  /// Whether the watch thread runs, and whether the bind watch was started with it.
  struct ThreadState {
    bool watch_running = false;
    bool bind_watch = false;
  };
  [[nodiscard]] ThreadState thread_state() const;
  /// The tracked process instances (a copy).
  [[nodiscard]] TrackedProcesses tracked() const;
  /// Scans run so far and passes of the watch thread's loop (each pass ends in one wait).
  [[nodiscard]] std::uint64_t scan_count() const noexcept { return scans_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint64_t pass_count() const noexcept { return passes_.load(std::memory_order_acquire); }

 private:
  struct Threads;
  struct BindClassifier;

  void start_threads();  // under thread_mutex_
  static void stop_threads(std::unique_ptr<Threads> threads);
  void run(Threads& threads);
  void scan();
  std::vector<GameEvent> take_exited(const std::vector<ProcessKey>& keys);  // under state_mutex_

  const GameWatchConfig config_;
  mutable std::mutex state_mutex_;
  GameRuleTable rules_;
  TrackedProcesses tracked_;
  EventBroadcast<GameEvent> events_{kGameEventCapacity};
  mutable std::mutex thread_mutex_;
  std::unique_ptr<Threads> threads_;
  std::atomic<std::uint64_t> scans_{0};
  std::atomic<std::uint64_t> passes_{0};
};

/// Turns the Started events of a process instance into its Exited events, in the same order.
[[nodiscard]] std::vector<GameEvent> exited_events(const std::vector<GameEvent>& started);

}  // namespace tervik::safety
