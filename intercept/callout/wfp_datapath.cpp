#include "intercept/callout/wfp_datapath.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/log.hpp"
#include "common/secure.hpp"
#include "intercept/callout/published_snapshot.hpp"
#include "intercept/callout/wfp_v3.hpp"
#include "intercept/datapath_thread.hpp"
#include "intercept/log_target.hpp"
#include "intercept/reply_injection.hpp"
#include "platform/os_event.hpp"
#include "platform/process_list.hpp"
#include "platform/thread_channel.hpp"

namespace tervik::intercept {
namespace {

constexpr std::size_t kCycleCapacity = 64;
constexpr std::size_t kFlowScanThreshold = 256;
constexpr auto kFlowIdleExpiry = std::chrono::seconds(120);
constexpr auto kReceiveRetryDelay = std::chrono::milliseconds(2);

// Attach codes of a pid's verdict.
constexpr std::uint32_t kVerdictRouted = 0, kVerdictNotRouted = 1, kVerdictOwnProcess = 2, kVerdictPending = 3;

struct ProcessEvent {
  enum class Kind : std::uint8_t { Exited, Shutdown, RoutingDecided };
  Kind kind = Kind::Shutdown;
  std::uint32_t pid = 0;
  std::optional<ProcessRouting> routing;  // RoutingDecided
};
using ProcessEventChannel = platform::UnboundedChannel<ProcessEvent>;

/// Decisions made later reach hvz-wfp-supervisor through its event channel.
class EventDecisionSink final : public RoutingDecisionSink {
 public:
  explicit EventDecisionSink(std::shared_ptr<ProcessEventChannel> events) : events_(std::move(events)) {}
  bool deliver(std::uint32_t pid, ProcessRouting routing) override {
    return events_->send(ProcessEvent{ProcessEvent::Kind::RoutingDecided, pid, std::move(routing)});
  }

 private:
  std::shared_ptr<ProcessEventChannel> events_;
};

/// The fourth device handle: every register, unregister and stop request goes through it, serialised.
class ControlDevice {
 public:
  explicit ControlDevice(DeviceHandle h) : handle_(std::move(h)) {}
  /// Runs `call` with the handle unless the broken mark is set; a call that throws sets the mark.
  template <class F>
  void with(F&& call) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
      call(handle_);
    } catch (...) {
      broken_ = true;
    }
  }

 private:
  std::mutex mutex_;
  DeviceHandle handle_;
  bool broken_ = false;
};

struct WfpFlowEntry {
  MonoTime last_seen;
  std::unique_ptr<FlowSink> sink;
  bool closed = false;
};

struct GameDatapathEntry {
  GameDatapathEntry(std::uint32_t pid_, std::vector<std::uint16_t> bypass, std::unique_ptr<FlowSinkFactory> f,
                    std::shared_ptr<GameStats> s)
      : pid(pid_),
        bypass_ports(std::move(bypass)),
        pending_stages(kCycleCapacity),
        factory(std::move(f)),
        stats(std::move(s)),
        flows(16, FlowKeyHash{random_array<16>()}) {
    pending_latency.reserve(kCycleCapacity);
  }
  std::uint32_t pid;
  std::vector<std::uint16_t> bypass_ports;
  std::vector<std::uint64_t> pending_latency;
  StageSamples pending_stages;
  std::unique_ptr<FlowSinkFactory> factory;
  std::shared_ptr<GameStats> stats;
  std::unordered_map<FlowKey, WfpFlowEntry, FlowKeyHash> flows;
};

/// The routed games by pid. A table is never changed once published: a change publishes a changed copy. The
/// entries are shared by the tables; their flows and samples belong to hvz-wfp-datapath.
using GameTable = std::unordered_map<std::uint32_t, std::shared_ptr<GameDatapathEntry>>;

struct PidRegistry {
  /// Held by hvz-wfp-supervisor (and the start) for the verdicts and every change of the game table; never by
  /// hvz-wfp-datapath, which reads the table it pins for each batch. A game's entry, its flows and sinks go with
  /// the last table holding it, freed on the supervisor's thread once no batch uses it.
  std::mutex mutex;
  std::shared_ptr<ProcessRouter> router;
  std::uint32_t own_pid = 0;
  std::unordered_map<std::uint32_t, std::uint32_t> verdicts;
  PublishedSnapshot<GameTable> games{std::make_unique<const GameTable>()};
  std::uint8_t callout_option = 0;
};

struct SupervisorScratch {
  SupervisorScratch() {
    list.reserve(1024);
    current.reserve(1792);
    known.reserve(1792);
    fresh.reserve(64);
    vanished.reserve(64);
  }
  std::vector<std::uint32_t> list;
  std::unordered_set<std::uint32_t> current, known;
  std::vector<std::uint32_t> fresh, vanished;
  bool has_games = false;
};

void copy_packet(CapturedPacket& dst, const CapturedPacket& src) noexcept {
  dst.capture_qpc = src.capture_qpc;
  dst.pid = src.pid;
  dst.if_index = src.if_index;
  dst.src_addr = src.src_addr;
  dst.dst_addr = src.dst_addr;
  dst.src_port = src.src_port;
  dst.dst_port = src.dst_port;
  dst.inbound = src.inbound;
  (void)dst.payload.assign(src.payload.span());
}

/// Commands taken from the reply channel, built in the form the driver injects, in a reusable buffer, and
/// injected 64 at most at a time. One for the inject thread and one for the datapath thread's own replies.
class WfpInjector {
 public:
  WfpInjector(const DeviceHandle& handle, std::int64_t frequency, DatapathShared& shared)
      : handle_(handle), frequency_(frequency), shared_(shared) {
    packets_.reserve(kCycleCapacity);
    contexts_.reserve(kCycleCapacity);
    buffer_.reserve(wfp_wire::kRecvBufferSize);
  }
  [[nodiscard]] bool full() const { return packets_.size() >= kCycleCapacity; }
  /// Adds a Reply (inbound to the game, addresses swapped) or a Direct packet (outbound as captured).
  void add(InjectCommand& cmd) {
    const FlowKey& key = cmd.context->key;
    CapturedPacket& p = packets_.emplace_back();
    p.capture_qpc = static_cast<std::uint64_t>(perf_counter_now());
    p.pid = 0;
    p.if_index = key.if_index;
    if (cmd.tag == InjectCommand::Tag::Reply) {
      p.src_addr = key.dst_addr;
      p.src_port = key.dst_port;
      p.dst_addr = key.src_addr;
      p.dst_port = key.src_port;
      p.inbound = true;
    } else {
      p.src_addr = key.src_addr;
      p.src_port = key.src_port;
      p.dst_addr = key.dst_addr;
      p.dst_port = key.dst_port;
      p.inbound = false;
    }
    (void)p.payload.assign(cmd.payload.span());
    cmd.payload.clear();
    contexts_.push_back(std::move(cmd.context));
  }
  /// Injects what was added and counts the outcome against each command's game.
  void flush() {
    if (packets_.empty()) return;
    if (auto r = wfp_inject_batch(handle_, packets_, static_cast<std::uint64_t>(frequency_), buffer_); r) {
      for (const auto& c : contexts_) bump(c->counters->replies_injected);
      bump(contexts_.front()->counters->reply_batches);
    } else {
      debug_on_datapath("WFP v3 reply inject_batch failed",
                        [&] { return std::vector<log::Field>{log::field("err", r.error().message())}; });
      bump(shared_.counters.reinject_errors, packets_.size());
      for (const auto& c : contexts_) bump(c->counters->reply_inject_errors);
    }
    packets_.clear();
    contexts_.clear();
  }

 private:
  const DeviceHandle& handle_;
  std::int64_t frequency_;
  DatapathShared& shared_;
  PacketList packets_;
  std::vector<std::shared_ptr<FlowContext>> contexts_;
  Bytes buffer_;
};
static_assert(ReplyInjector<WfpInjector>);

}  // namespace

class WfpDatapath {
 public:
  WfpDatapath(std::shared_ptr<ProcessRouter> router, std::uint32_t own_pid, const CaptureConfig& config,
              WfpDatapathOptions options)
      : options_(std::move(options)),
        clock_(options_.clock ? options_.clock : &SystemClock::instance()),
        // The driver carries payloads of up to 1500 bytes: a larger reply is refused and counted by its path.
        reply_channel_(std::make_shared<ReplyChannel>(kReplyChannelCapacity, ReplyLimits{wfp_wire::kMaxPayload, 0})) {
    registry_.router = std::move(router);
    registry_.own_pid = own_pid;
    registry_.callout_option = config.callout_option;
    if (!options_.enum_process_ids) options_.enum_process_ids = platform::enum_process_ids;
  }
  ~WfpDatapath() { stop(); }

  std::expected<void, InterceptError> start(const CaptureConfig& config);
  void stop();
  bool notify_process_exit(std::uint32_t pid) {
    return events_->send(ProcessEvent{ProcessEvent::Kind::Exited, pid, std::nullopt});
  }
  [[nodiscard]] bool is_running() const {
    return datapath_thread_.joinable() && !datapath_finished_.load() && shared_ && shared_->running.load();
  }
  [[nodiscard]] const std::shared_ptr<DatapathShared>& shared() const { return shared_; }

 private:
  void inject_loop(DeviceHandle handle);
  void datapath_loop(DeviceHandle recv_handle, DeviceHandle inject_handle);
  void supervisor_loop();
  void reconcile_pids();
  void unregister_exited_pid(std::uint32_t pid);
  /// Records a decision under the registry lock, a routed game into `games` (the table to publish next); true
  /// when the pid is to be registered with the driver.
  bool adopt_routing_locked(std::uint32_t pid, ProcessRouting routing, GameTable& games);
  void apply_routing_decision(std::uint32_t pid, ProcessRouting routing);
  void stop_threads_after_failed_start();

  WfpDatapathOptions options_;
  const Clock* clock_;
  std::int64_t frequency_ = 0;
  std::shared_ptr<DatapathShared> shared_;
  std::shared_ptr<ControlDevice> control_;
  std::shared_ptr<ReplyChannel> reply_channel_;
  std::shared_ptr<ProcessEventChannel> events_ = std::make_shared<ProcessEventChannel>();
  std::shared_ptr<RoutingDecisionSink> decisions_ = std::make_shared<EventDecisionSink>(events_);
  std::optional<platform::Event> stop_event_;
  PidRegistry registry_;
  SupervisorScratch scratch_;
  std::thread inject_thread_, datapath_thread_, supervisor_thread_;
  std::atomic<bool> datapath_finished_{false};
  bool started_ = false;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// Start and stop

std::expected<void, InterceptError> WfpDatapath::start(const CaptureConfig& config) {
  auto freq = qpc_frequency();
  if (!freq) return std::unexpected(freq.error());
  frequency_ = *freq;

  DeviceHandle handles[4];
  for (auto& h : handles) {
    auto opened = wfp_open_device(options_.device_path);
    if (!opened) return std::unexpected(opened.error());  // handles opened so far close here
    h = std::move(*opened);
  }
  if (auto set = wfp_set_excluded_ports(handles[3], config.excluded_ports); !set) return std::unexpected(set.error());

  shared_ = std::make_shared<DatapathShared>(MonoClock::now());
  control_ = std::make_shared<ControlDevice>(std::move(handles[3]));
  auto stop_event = platform::Event::create();
  if (!stop_event) return std::unexpected(InterceptError::io(stop_event.error().message()));
  stop_event_.emplace(std::move(*stop_event));

  // The game processes already running are registered before any thread starts.
  reconcile_pids();

  auto inject = spawn_named_thread("hvz-wfp-inject", [this, h = std::make_shared<DeviceHandle>(std::move(handles[2]))] {
    inject_loop(std::move(*h));
  });
  if (!inject) return std::unexpected(InterceptError::io(inject.error().message()));
  inject_thread_ = std::move(*inject);

  auto datapath = spawn_named_thread(
      "hvz-wfp-datapath",
      [this, h1 = std::make_shared<DeviceHandle>(std::move(handles[0])),
       h2 = std::make_shared<DeviceHandle>(std::move(handles[1]))] { datapath_loop(std::move(*h1), std::move(*h2)); });
  if (!datapath) {
    stop_threads_after_failed_start();
    return std::unexpected(InterceptError::io(datapath.error().message()));
  }
  datapath_thread_ = std::move(*datapath);

  auto supervisor = spawn_named_thread("hvz-wfp-supervisor", [this] { supervisor_loop(); });
  if (!supervisor) {
    shared_->running = false;
    stop_event_->set();
    control_->with([](const DeviceHandle& h) { (void)wfp_stop(h); });
    stop_threads_after_failed_start();
    return std::unexpected(InterceptError::io(supervisor.error().message()));
  }
  supervisor_thread_ = std::move(*supervisor);

  started_ = true;
  set_wfp_datapath_active(true);
  register_datapath(shared_);
  log::info(kLogTarget, "Windows WFP Callout v3 datapath active (T33)");
  return {};
}

void WfpDatapath::stop_threads_after_failed_start() {
  shared_->running = false;
  if (datapath_thread_.joinable()) datapath_thread_.join();
  if (inject_thread_.joinable()) {
    (void)reply_channel_->send_blocking_with([](InjectCommand& c) {
      c.tag = InjectCommand::Tag::Stop;
      c.context.reset();
    });
    inject_thread_.join();
  }
  reply_channel_->close();
}

void WfpDatapath::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  set_wfp_datapath_active(false);
  shared_->running = false;
  stop_event_->set();
  (void)events_->send(ProcessEvent{ProcessEvent::Kind::Shutdown, 0, std::nullopt});
  // Also completes a receive blocked in the driver.
  control_->with([](const DeviceHandle& h) { (void)wfp_stop(h); });
  if (supervisor_thread_.joinable()) supervisor_thread_.join();
  if (datapath_thread_.joinable()) datapath_thread_.join();
  // The stop command must reach the inject thread even when the reply queue is full: wait for room.
  (void)reply_channel_->send_blocking_with([](InjectCommand& c) {
    c.tag = InjectCommand::Tag::Stop;
    c.context.reset();
  });
  if (inject_thread_.joinable()) inject_thread_.join();
  // Sinks that outlive the datapath see a closed channel, not a full one; a late routing decision is refused.
  reply_channel_->close();
  events_->close();
  control_.reset();  // the last owner: the control handle closes here
}

// ---------------------------------------------------------------------------------------------------------
// Reply thread

void WfpDatapath::inject_loop(DeviceHandle handle) {
  [[maybe_unused]] auto mm = set_datapath_thread_priority("hvz-wfp-inject");
  WfpInjector injector(handle, frequency_, *shared_);
  run_injection_thread(*reply_channel_, injector);
}

// ---------------------------------------------------------------------------------------------------------
// Receive thread

void WfpDatapath::datapath_loop(DeviceHandle recv_handle, DeviceHandle inject_handle) {
  [[maybe_unused]] auto mm = set_datapath_thread_priority("hvz-wfp-datapath");
  DatapathShared& shared = *shared_;
  const std::int64_t freq = frequency_;

  std::unique_ptr<WfpRing> ring = WfpRing::alloc();
  std::optional<platform::Event> ring_event;
  if (auto e = platform::Event::create()) ring_event.emplace(std::move(*e));
  bool ring_mode = false;
  if (ring_event) {
    if (auto mapped = wfp_map_ring(recv_handle, *ring, *ring_event); mapped) {
      ring_mode = true;
      log::info(kLogTarget, "WFP Callout v3 zero-copy shared-memory ring active (ABI v4)");
    } else {
      log::warn(kLogTarget, "WFP v3 MAP_RING unavailable; falling back to RECV_BATCH IOCTL",
                {log::field("err", mapped.error().message())});
    }
  }

  PacketList received, passthrough;
  received.reserve(kCycleCapacity);
  passthrough.reserve(kCycleCapacity);
  struct Timing {
    std::int64_t capture;
    std::uint32_t pid;
  };
  std::vector<Timing> timing;
  timing.reserve(kCycleCapacity);
  std::vector<std::uint64_t> cycle_latency;
  cycle_latency.reserve(kCycleCapacity);
  StageSamples cycle_stages(kCycleCapacity);
  Bytes recv_buffer(wfp_wire::kRecvBufferSize, 0);
  Bytes inject_buffer;
  inject_buffer.reserve(wfp_wire::kRecvBufferSize);
  // Replies the sinks give during a batch go out from here when the batch ends, without waking the inject
  // thread: in ping-pong that wake-up would be half the cost of a packet.
  const ReplyChannel::DrainingScope own_replies(*reply_channel_);
  WfpInjector own_injector(inject_handle, freq, shared);
  InjectCommand reply_cmd;

  auto pass_through = [&](const CapturedPacket& p, std::uint32_t pid) {
    copy_packet(passthrough.emplace_back(), p);
    timing.push_back({static_cast<std::int64_t>(p.capture_qpc), pid});
  };

  while (shared.running.load(std::memory_order_acquire)) {
    received.clear();
    std::int64_t t_wake = 0;
    if (ring_mode) {
      if (ring->drain(received, kCycleCapacity) > 0) {
        t_wake = perf_counter_now();
      } else {
        const auto woke = platform::wait_any({ring_event->fd(), stop_event_->fd()}, std::chrono::milliseconds(-1));
        if (!woke || !shared.running.load(std::memory_order_acquire)) break;
        t_wake = perf_counter_now();
        if (ring->drain(received, kCycleCapacity) == 0) continue;
      }
    } else {
      auto got = wfp_recv_batch(recv_handle, recv_buffer, received);
      if (!got) {
        if (!shared.running.load(std::memory_order_acquire)) break;
        debug_on_datapath("WFP v3 recv_batch ended",
                          [&] { return std::vector<log::Field>{log::field("err", got.error().message())}; });
        std::this_thread::sleep_for(kReceiveRetryDelay);
        continue;
      }
      t_wake = perf_counter_now();
      if (received.empty()) continue;
    }

    const std::int64_t t_batch = perf_counter_now();
    const MonoTime now_instant = clock_->mono_now();
    passthrough.clear();
    timing.clear();
    cycle_latency.clear();
    cycle_stages.clear();

    // Every change published before this batch is in the table; none frees what the batch uses.
    const GameTable& games = registry_.games.pin();
    for (const CapturedPacket& p : received) {
      bump(shared.counters.packets);
      const auto game_it = games.find(p.pid);
      if (game_it == games.end()) {
        bump(shared.counters.foreign_packets);
        pass_through(p, 0);
        continue;
      }
      GameDatapathEntry& game = *game_it->second;
      GameCounters& gc = game.stats->counters;
      bump(shared.counters.game_packets);
      bump(gc.packets);
      const std::size_t len = p.payload.size();
      if (std::find(game.bypass_ports.begin(), game.bypass_ports.end(), p.dst_port) != game.bypass_ports.end()) {
        bump(gc.direct_bytes, len);
        pass_through(p, p.pid);
        continue;
      }
      const FlowKey key{p.if_index, p.src_addr, p.src_port, p.dst_addr, p.dst_port};
      auto flow_it = game.flows.find(key);
      if (flow_it == game.flows.end()) {
        game.factory->note_flow_destination(key);
        auto ctx = std::make_shared<FlowContext>(std::shared_ptr<GameCounters>(game.stats, &game.stats->counters), key,
                                                 0, key.dst_addr[0] == 127);
        auto sink = game.factory->open_flow_sink(key, ReplyPath(reply_channel_, std::move(ctx)));
        const bool closed = sink == nullptr;
        flow_it = game.flows.emplace(key, WfpFlowEntry{now_instant, std::move(sink), closed}).first;
      }
      WfpFlowEntry& flow = flow_it->second;
      flow.last_seen = now_instant;
      if (flow.closed || !flow.sink) {
        bump(gc.direct_bytes, len);
        pass_through(p, p.pid);
        continue;
      }
      if (flow.sink->route_flow_packet(p.payload.span())) {
        bump(gc.overlay_packets);
        bump(gc.overlay_bytes, len);
        const std::int64_t t_routed = perf_counter_now();
        const auto capture = static_cast<std::int64_t>(p.capture_qpc);
        const std::uint64_t latency = perf_ticks_to_ns(capture, t_routed, freq);
        cycle_latency.push_back(latency);
        game.pending_latency.push_back(latency);
        record_routed_stages(cycle_stages, capture, t_wake, t_batch, t_routed, freq);
        record_routed_stages(game.pending_stages, capture, t_wake, t_batch, t_routed, freq);
      } else if (flow.sink->flow_is_direct()) {
        flow.closed = true;
        flow.sink.reset();
        bump(gc.direct_bytes, len);
        pass_through(p, p.pid);
      } else {
        bump(gc.fixed_egress_drops);
      }
    }

    if (!passthrough.empty()) {
      const std::int64_t t_classified = perf_counter_now();
      if (auto r = wfp_inject_batch(inject_handle, passthrough, static_cast<std::uint64_t>(freq), inject_buffer); r) {
        const std::int64_t t_sent = perf_counter_now();
        const std::uint64_t inject_ns = perf_ticks_to_ns(t_classified, t_sent, freq);
        for (const Timing& t : timing) {
          const std::uint64_t latency = perf_ticks_to_ns(t.capture, t_sent, freq);
          cycle_latency.push_back(latency);
          record_passthrough_stages(cycle_stages, t.capture, t_wake, t_batch, t_classified, inject_ns, freq);
          if (t.pid == 0) continue;
          const auto g = games.find(t.pid);
          if (g == games.end()) continue;
          GameDatapathEntry& game = *g->second;
          bump(game.stats->counters.direct_packets);
          game.pending_latency.push_back(latency);
          record_passthrough_stages(game.pending_stages, t.capture, t_wake, t_batch, t_classified, inject_ns, freq);
        }
      } else {
        debug_on_datapath("WFP v3 direct reinject_batch failed",
                          [&] { return std::vector<log::Field>{log::field("err", r.error().message())}; });
        bump(shared.counters.reinject_errors, passthrough.size());
        for (const Timing& t : timing) {
          if (t.pid == 0) continue;
          if (const auto g = games.find(t.pid); g != games.end()) {
            bump(g->second->stats->counters.reinject_errors);
          }
        }
      }
    }

    for (const auto& [pid, game] : games) {
      if (!game->pending_latency.empty() || !game->pending_stages.lists[0].empty()) {
        flush_game_samples(game->pending_latency, game->pending_stages, *game->stats);
      }
      if (game->flows.size() > kFlowScanThreshold) {
        std::erase_if(game->flows, [&](const auto& kv) {
          const MonoTime seen = kv.second.last_seen;
          return seen <= now_instant && now_instant - seen >= kFlowIdleExpiry;
        });
      }
    }
    registry_.games.unpin();

    inject_own_replies(*reply_channel_, own_injector, reply_cmd);
    record_latency_samples(shared.latency, cycle_latency);
    merge_stage_samples(shared.stages, cycle_stages);
  }
  inject_handle.close();
  recv_handle.close();
  datapath_finished_.store(true);
}

// ---------------------------------------------------------------------------------------------------------
// Supervisor thread

void WfpDatapath::supervisor_loop() {
  [[maybe_unused]] auto mm = set_datapath_thread_priority("hvz-wfp-supervisor");
  auto interval = [&] {
    return scratch_.has_games ? options_.games_reconcile_interval : options_.idle_reconcile_interval;
  };
  auto deadline = MonoClock::now() + interval();
  // Returns false when the thread must end.
  auto handle = [&](ProcessEvent& e) {
    switch (e.kind) {
      case ProcessEvent::Kind::Shutdown:
        return false;
      case ProcessEvent::Kind::Exited:
        unregister_exited_pid(e.pid);
        return true;
      case ProcessEvent::Kind::RoutingDecided:
        if (e.routing) apply_routing_decision(e.pid, std::move(*e.routing));
        return true;
    }
    return true;
  };
  while (shared_->running.load()) {
    bool go_on = true;
    while (auto e = events_->try_receive()) {
      if (!(go_on = handle(*e))) break;
    }
    if (!go_on) return;
    if (MonoClock::now() >= deadline) {
      reconcile_pids();
      // A table replaced while a batch used it is freed here at the latest, with the sinks of a game gone.
      {
        std::lock_guard lock(registry_.mutex);
        registry_.games.reclaim();
      }
      deadline = MonoClock::now() + interval();
    }
    ProcessEvent e;
    switch (events_->receive_until(e, deadline)) {
      case platform::ReceiveStatus::Received:
        if (!handle(e)) return;
        break;
      case platform::ReceiveStatus::Timeout:
        break;
      case platform::ReceiveStatus::Closed:
        return;
    }
  }
}

void WfpDatapath::unregister_exited_pid(std::uint32_t pid) {
  control_->with([pid](const DeviceHandle& h) { (void)wfp_unregister_pid(h, pid); });
  {
    std::lock_guard lock(registry_.mutex);
    registry_.verdicts.erase(pid);
    if (registry_.games.newest().contains(pid)) {
      auto games = std::make_unique<GameTable>(registry_.games.newest());
      games->erase(pid);
      registry_.games.publish(std::move(games));
    }
    scratch_.has_games = !registry_.games.newest().empty();
  }
  scratch_.known.erase(pid);
  std::lock_guard lock(shared_->stats_mutex);
  shared_->stats.erase(pid);
}

bool WfpDatapath::adopt_routing_locked(std::uint32_t pid, ProcessRouting routing, GameTable& games) {
  if (std::holds_alternative<NotRouted>(routing)) {
    registry_.verdicts[pid] = kVerdictNotRouted;
    return false;
  }
  if (std::holds_alternative<OwnProcess>(routing)) {
    registry_.verdicts[pid] = kVerdictOwnProcess;
    return false;
  }
  auto& routed = std::get<Routed>(routing);
  registry_.verdicts[pid] = kVerdictRouted;
  auto stats = std::make_shared<GameStats>(pid, MonoClock::now());
  {
    std::lock_guard stats_lock(shared_->stats_mutex);
    shared_->stats[pid] = stats;
  }
  games[pid] = std::make_shared<GameDatapathEntry>(pid, std::move(routed.bypass_ports),
                                                   std::move(routed.flow_sink_factory), stats);
  log::info(kLogTarget, "game process attached to the capture", {log::field("pid", pid)});
  return true;
}

void WfpDatapath::apply_routing_decision(std::uint32_t pid, ProcessRouting routing) {
  bool register_pid = false;
  {
    std::lock_guard lock(registry_.mutex);
    const auto it = registry_.verdicts.find(pid);
    if (it == registry_.verdicts.end() || it->second != kVerdictPending) return;  // the process went meanwhile
    auto games = std::make_unique<GameTable>(registry_.games.newest());
    register_pid = adopt_routing_locked(pid, std::move(routing), *games);
    if (register_pid) registry_.games.publish(std::move(games));
    scratch_.has_games = !registry_.games.newest().empty();
  }
  if (!register_pid) return;
  const std::uint32_t flags = registry_.callout_option;
  control_->with([&](const DeviceHandle& h) {
    if (auto r = wfp_register_pid(h, pid, flags); !r) {
      log::warn(kLogTarget, "WFP v3 register_pid failed",
                {log::field("pid", pid), log::field("err", r.error().message())});
    }
  });
}

void WfpDatapath::reconcile_pids() {
  SupervisorScratch& s = scratch_;
  if (options_.enum_process_ids(s.list)) {
    s.list.assign(1, registry_.own_pid);
  }
  s.current.clear();
  s.current.insert(s.list.begin(), s.list.end());
  s.fresh.clear();
  s.vanished.clear();
  for (const std::uint32_t pid : s.list) {
    if (!s.known.contains(pid)) s.fresh.push_back(pid);
  }
  for (const std::uint32_t pid : s.known) {
    if (!s.current.contains(pid)) s.vanished.push_back(pid);
  }
  if (s.fresh.empty() && s.vanished.empty()) return;

  std::vector<std::uint32_t> to_unregister;
  std::vector<std::uint32_t> to_register;
  {
    std::lock_guard lock(registry_.mutex);
    auto games = std::make_unique<GameTable>(registry_.games.newest());
    for (const std::uint32_t pid : s.vanished) {
      registry_.verdicts.erase(pid);
      if (games->erase(pid) > 0) to_unregister.push_back(pid);
    }
    for (const std::uint32_t pid : s.fresh) {
      if (registry_.verdicts.contains(pid)) continue;
      auto decision = decided(registry_.router->classify_process(pid, decisions_));
      if (!decision) {
        registry_.verdicts[pid] = kVerdictPending;  // the decision comes as an event
        continue;
      }
      if (adopt_routing_locked(pid, std::move(*decision), *games)) to_register.push_back(pid);
    }
    if (!to_unregister.empty() || !to_register.empty()) registry_.games.publish(std::move(games));
    s.has_games = !registry_.games.newest().empty();
  }
  for (const std::uint32_t pid : s.vanished) s.known.erase(pid);
  s.known.insert(s.fresh.begin(), s.fresh.end());

  if (!to_unregister.empty()) {
    {
      std::lock_guard lock(shared_->stats_mutex);
      for (const std::uint32_t pid : to_unregister) shared_->stats.erase(pid);
    }
    control_->with([&](const DeviceHandle& h) {
      for (const std::uint32_t pid : to_unregister) (void)wfp_unregister_pid(h, pid);
    });
  }
  if (!to_register.empty()) {
    const std::uint32_t flags = registry_.callout_option;
    control_->with([&](const DeviceHandle& h) {
      for (const std::uint32_t pid : to_register) {
        if (auto r = wfp_register_pid(h, pid, flags); !r) {
          log::warn(kLogTarget, "WFP v3 register_pid failed",
                    {log::field("pid", pid), log::field("err", r.error().message())});
        }
      }
    });
  }
}

// ---------------------------------------------------------------------------------------------------------
// Handle

WfpDatapathHandle::WfpDatapathHandle(std::unique_ptr<WfpDatapath> impl) : impl_(std::move(impl)) {}
WfpDatapathHandle::WfpDatapathHandle(WfpDatapathHandle&&) noexcept = default;
WfpDatapathHandle& WfpDatapathHandle::operator=(WfpDatapathHandle&&) noexcept = default;
WfpDatapathHandle::~WfpDatapathHandle() = default;

bool WfpDatapathHandle::notify_process_exit(std::uint32_t pid) {
  return impl_ && impl_->notify_process_exit(pid);
}
bool WfpDatapathHandle::is_running() const {
  return impl_ && impl_->is_running();
}
const std::shared_ptr<DatapathShared>& WfpDatapathHandle::shared() const {
  return impl_->shared();
}
void WfpDatapathHandle::stop() {
  if (impl_) impl_->stop();
}

std::expected<WfpDatapathHandle, InterceptError> start_wfp_datapath(std::shared_ptr<ProcessRouter> router,
                                                                    std::uint32_t own_pid, const CaptureConfig& config,
                                                                    WfpDatapathOptions options) {
  auto impl = std::make_unique<WfpDatapath>(std::move(router), own_pid, config, std::move(options));
  if (auto started = impl->start(config); !started) return std::unexpected(started.error());
  return WfpDatapathHandle(std::move(impl));
}

DatapathBackend wfp_datapath_backend(WfpDatapathOptions options) {
  return DatapathBackend{
      kWfpBackendName,
      [path = options.device_path]() -> std::expected<void, InterceptError> {
        auto probe = wfp_open_device(path);  // closed again at once
        if (!probe) return std::unexpected(probe.error());
        return {};
      },
      [options](const DatapathStartArgs& args) -> std::expected<std::unique_ptr<Datapath>, InterceptError> {
        auto dp = start_wfp_datapath(args.router, args.own_pid, args.config, options);
        if (!dp) return std::unexpected(dp.error());
        return std::unique_ptr<Datapath>(std::make_unique<WfpDatapathHandle>(std::move(*dp)));
      }};
}

}  // namespace tervik::intercept
