#include "safety/game_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/thread_name.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "platform/process_list.hpp"
#include "safety/log_target.hpp"

namespace tervik::safety {
namespace {

constexpr std::int16_t kBindWatchPriority = -20;

UniqueFd open_pidfd(std::uint32_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

GameEvent exited_event(const GameEvent& started) {
  return GameEvent{GameEvent::Kind::Exited, started.pid, started.profile, {}, started.created_at};
}

}  // namespace

std::vector<GameEvent> exited_events(const std::vector<GameEvent>& started) {
  std::vector<GameEvent> out;
  out.reserve(started.size());
  for (const auto& e : started) out.push_back(exited_event(e));
  return out;
}

struct GameWatch::Threads {
  explicit Threads(platform::Event event) : wake(std::move(event)) {}
  platform::Event wake;  // auto-reset; the watch thread's wait starts again when it is set
  std::atomic<bool> rescan{true};
  std::atomic<bool> stop{false};
  std::atomic<bool> running{true};
  std::optional<intercept::UdpBindWatch> bind;
  std::thread watch;
};

// The bind watch's action per reported process: classify it, and wake the watch thread so that its next wait
// already holds the new process.
struct GameWatch::BindClassifier final : intercept::BindConsumer {
  BindClassifier(GameWatch* w, const platform::Event* e) : watch(w), wake(e) {}
  bool classify_process(std::uint32_t pid) override { return watch->classify_process(pid); }
  void signal() override { wake->set(); }
  GameWatch* watch;
  const platform::Event* wake;
};

GameWatch::GameWatch(GameWatchConfig config) : config_(config) {}

GameWatch::~GameWatch() {
  std::unique_ptr<Threads> threads;
  {
    std::lock_guard lock(thread_mutex_);
    threads = std::move(threads_);
  }
  stop_threads(std::move(threads));
}

bool GameWatch::publish_game_events(const std::vector<GameEvent>& events) {
  for (const auto& e : events) {
    if (e.kind == GameEvent::Kind::Started) {
      log::info(kLogTarget, "game started",
                {log::field("pid", e.pid), log::field("profile", e.profile), log::field("exe", e.exe)});
    } else {
      log::info(kLogTarget, "game exited", {log::field("pid", e.pid), log::field("profile", e.profile)});
    }
    events_.publish(e);
  }
  return !events.empty();
}

std::vector<GameEvent> GameWatch::take_exited(const std::vector<ProcessKey>& keys) {
  std::vector<GameEvent> out;
  for (const auto& key : keys) {
    const auto found = tracked_.find(key);
    if (found == tracked_.end()) continue;
    for (const auto& e : found->second) out.push_back(exited_event(e));
    tracked_.erase(found);
  }
  return out;
}

void GameWatch::publish_game_exit(ProcessKey key) {
  std::vector<GameEvent> out;
  {
    std::lock_guard lock(state_mutex_);
    out = take_exited({key});
  }
  publish_game_events(out);
}

bool GameWatch::classify_process(std::uint32_t pid) {
  const auto image = platform::open_process_image_path(pid);
  if (!image) return false;
  const ProcessKey key{pid, image->start_ticks};
  {
    std::lock_guard lock(state_mutex_);
    if (tracked_.contains(key)) return false;
  }
  const std::string text = to_utf8_lossy(image->path);
  const std::string_view name = image_file_name(text);
  {
    std::lock_guard lock(state_mutex_);
    if (std::ranges::none_of(rules_, [&](const auto& r) { return rules_match_process_name(r.second, name); }))
      return false;
  }
  std::vector<GameEvent> out;
  {
    std::lock_guard lock(state_mutex_);
    const std::string paths[] = {text};
    const auto candidates = find_matching_game_rules(rules_, paths, key, tracked_);
    if (candidates.empty()) return false;
    // A command line that cannot be read counts as no arguments.
    const auto command_line = platform::query_process_command_line(pid);
    if (command_line && has_dedicated_switch(split_command_line(*command_line))) return false;
    auto& recorded = tracked_[key];
    for (const auto& c : candidates) {
      GameEvent started{GameEvent::Kind::Started, pid, c.game_id, text, image->created_at};
      recorded.push_back(started);
      out.push_back(std::move(started));
    }
  }
  return publish_game_events(out);
}

void GameWatch::scan() {
  auto snapshot = platform::snapshot_processes();
  if (!snapshot) {
    log::debug(kLogTarget, "process snapshot failed", {log::field("error", snapshot.error().message())});
    return;
  }
  std::unordered_set<std::uint32_t> running;
  running.reserve(snapshot->size());
  for (const auto& p : *snapshot) running.insert(p.pid);
  std::vector<ProcessKey> missing;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [key, events] : tracked_) {
      if (!running.contains(key.pid)) missing.push_back(key);
    }
  }
  // A process the bind watch announced after the snapshot was taken is missing from it but runs: only
  // instances that are gone (no image, or another start under the pid) have ended.
  std::erase_if(missing, [](const ProcessKey& key) {
    const auto image = platform::open_process_image_path(key.pid);
    return image && image->start_ticks == key.start_ticks;
  });
  std::vector<GameEvent> gone;
  {
    std::lock_guard lock(state_mutex_);
    gone = take_exited(missing);
  }
  publish_game_events(gone);
  for (const auto& p : *snapshot) {
    bool named = false;
    {
      std::lock_guard lock(state_mutex_);
      named =
          std::ranges::any_of(rules_, [&](const auto& r) { return rules_match_process_name(r.second, p.exe_name); });
    }
    if (named) (void)classify_process(p.pid);
  }
}

void GameWatch::run(Threads& threads) {
  std::unordered_map<ProcessKey, UniqueFd, ProcessKeyHash> handles;
  std::vector<ProcessKey> waited;
  std::vector<pollfd> fds;
  MonoTime deadline = config_.clock->mono_now();
  for (;;) {
    if (threads.stop.load(std::memory_order_acquire)) break;
    const bool rescan = threads.rescan.exchange(false, std::memory_order_acq_rel);
    if (rescan || config_.clock->mono_now() >= deadline) {
      scan();
      scans_.fetch_add(1, std::memory_order_acq_rel);
      deadline = config_.clock->mono_now() + config_.scan_interval;
    }

    // The pidfds to wait on: one per tracked instance, up to the bound; the rest end by the scan.
    std::vector<ProcessKey> keys;
    {
      std::lock_guard lock(state_mutex_);
      keys.reserve(tracked_.size());
      for (const auto& [key, events] : tracked_) keys.push_back(key);
    }
    std::erase_if(handles, [&](const auto& h) { return std::ranges::find(keys, h.first) == keys.end(); });
    for (const auto& key : keys) {
      if (handles.size() >= config_.max_waited) break;
      if (handles.contains(key)) continue;
      UniqueFd fd = open_pidfd(key.pid);
      if (!fd) continue;  // tried again next pass; the scan finds the end meanwhile
      // The pidfd names whatever runs under the pid now: it is this instance only when the start matches.
      const auto image = platform::open_process_image_path(key.pid);
      if (!image || image->start_ticks != key.start_ticks) {
        publish_game_exit(key);
        continue;
      }
      handles.emplace(key, std::move(fd));
    }

    fds.clear();
    waited.clear();
    fds.push_back({threads.wake.fd(), POLLIN, 0});
    for (const auto& [key, fd] : handles) {
      fds.push_back({fd.get(), POLLIN, 0});
      waited.push_back(key);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - config_.clock->mono_now());
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 0x7FFFFFFE));
    passes_.fetch_add(1, std::memory_order_relaxed);
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log::warn(kLogTarget, "game watch wait failed", {log::field("error", errno_text(errno))});
      break;
    }
    if (fds[0].revents != 0) (void)threads.wake.consume();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ProcessKey key = waited[i - 1];
      handles.erase(key);
      publish_game_exit(key);
    }
  }
  handles.clear();
  threads.running.store(false, std::memory_order_release);
}

void GameWatch::start_threads() {
  auto wake = platform::Event::create();
  if (!wake) {
    log::warn(kLogTarget, "game watch unavailable", {log::field("error", wake.error().message())});
    return;
  }
  auto threads = std::make_unique<Threads>(std::move(*wake));
  if (config_.bind_watch) {
    // The service's own sockets are never reported.
    const std::string filter = fmt::format("udp and event == BIND and processId != {}", ::getpid());
    auto handle = intercept::open_socket_handle(filter, kBindWatchPriority);
    if (!handle) {
      log::warn(kLogTarget, "UDP bind events unavailable; detecting games by reconciliation only",
                {log::field("error", handle.error().message())});
    } else {
      try {
        threads->bind.emplace(intercept::start_udp_bind_watch(std::move(*handle),
                                                              std::make_shared<BindClassifier>(this, &threads->wake),
                                                              intercept::UdpBindWatchConfig{}));
      } catch (const std::system_error& e) {
        log::warn(kLogTarget, "UDP bind events unavailable; detecting games by reconciliation only",
                  {log::field("error", e.what())});
      }
    }
  }
  try {
    threads->watch = start_named_thread("hvz-game-watch", [this, t = threads.get()] { run(*t); });
  } catch (const std::system_error& e) {
    threads->bind.reset();
    log::warn(kLogTarget, "game watch unavailable", {log::field("error", e.what())});
    return;
  }
  threads_ = std::move(threads);
}

void GameWatch::stop_threads(std::unique_ptr<Threads> threads) {
  if (!threads) return;
  threads->stop.store(true, std::memory_order_release);
  threads->wake.set();
  threads->bind.reset();  // shuts its handle down; its receive fails and the thread ends
  if (threads->watch.joinable()) threads->watch.join();
}

void GameWatch::watch_game(ProcessRuleSet rules) {
  if (rules.executables.empty() || rules.origins.empty()) {
    unwatch_game(rules.id);
    return;
  }
  std::vector<GameEvent> exited;
  {
    std::lock_guard lock(state_mutex_);
    for (auto it = tracked_.begin(); it != tracked_.end();) {
      auto& events = it->second;
      std::erase_if(events, [&](const GameEvent& e) {
        if (e.profile != rules.id || rules_match_process_path(rules, e.exe)) return false;
        exited.push_back(exited_event(e));
        return true;
      });
      it = events.empty() ? tracked_.erase(it) : std::next(it);
    }
    std::string id = rules.id;
    rules_.insert_or_assign(std::move(id), std::move(rules));
  }
  publish_game_events(exited);

  std::lock_guard lock(thread_mutex_);
  if (!threads_ || !threads_->running.load(std::memory_order_acquire)) {
    stop_threads(std::move(threads_));  // a thread that ended on its own: nothing left to wait for
    start_threads();
  }
  if (threads_) {
    threads_->rescan.store(true, std::memory_order_release);
    threads_->wake.set();
  }
}

void GameWatch::unwatch_game(std::string_view game_id) {
  std::vector<GameEvent> exited;
  std::size_t remaining = 0;
  {
    std::lock_guard lock(state_mutex_);
    if (const auto found = rules_.find(std::string(game_id)); found != rules_.end()) rules_.erase(found);
    for (auto it = tracked_.begin(); it != tracked_.end();) {
      auto& events = it->second;
      std::erase_if(events, [&](const GameEvent& e) {
        if (e.profile != game_id) return false;
        exited.push_back(exited_event(e));
        return true;
      });
      it = events.empty() ? tracked_.erase(it) : std::next(it);
    }
    remaining = rules_.size();
  }
  publish_game_events(exited);
  if (remaining != 0) return;
  std::unique_ptr<Threads> threads;
  {
    std::lock_guard lock(thread_mutex_);
    threads = std::move(threads_);
  }
  stop_threads(std::move(threads));
}

GameWatch::ThreadState GameWatch::thread_state() const {
  std::lock_guard lock(thread_mutex_);
  if (!threads_) return {};
  return {threads_->running.load(std::memory_order_acquire), threads_->bind.has_value()};
}

TrackedProcesses GameWatch::tracked() const {
  std::lock_guard lock(state_mutex_);
  return tracked_;
}

}  // namespace tervik::safety
