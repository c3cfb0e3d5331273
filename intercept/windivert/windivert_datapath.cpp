#include "intercept/windivert/windivert_datapath.hpp"

#include <poll.h>

#include <cerrno>

#include "common/log.hpp"
#include "intercept/capture_filter.hpp"
#include "intercept/log_target.hpp"
#include "intercept/reply_injection.hpp"
#include "intercept/windivert/windivert_inject.hpp"

namespace tervik::intercept {

using namespace std::chrono_literals;

InterceptError divert_error_to_io(const DivertError& e) {
  return InterceptError::io(e.message());
}

// ---- hvz-capture ----------------------------------------------------------------------------------------------

namespace {

void send_command(CommandChannel& commands, const platform::Event& wake, DatapathCommand cmd) {
  if (commands.send(std::move(cmd))) wake.set();
}

/// Decisions made later reach hvz-datapath as commands, like everything else it is told.
class CommandDecisionSink final : public RoutingDecisionSink {
 public:
  CommandDecisionSink(std::shared_ptr<CommandChannel> commands, std::shared_ptr<const platform::Event> wake)
      : commands_(std::move(commands)), wake_(std::move(wake)) {}
  bool deliver(std::uint32_t pid, ProcessRouting routing) override {
    DatapathCommand cmd;
    cmd.kind = DatapathCommand::Kind::RoutingDecided;
    cmd.pid = pid;
    cmd.routing = std::move(routing);
    if (!commands_->send(std::move(cmd))) return false;
    wake_->set();
    return true;
  }

 private:
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<const platform::Event> wake_;
};

void send_owner_snapshot(const WindivertDatapathOptions& options, CommandChannel& commands,
                         const platform::Event& wake) {
  if (auto snap = snapshot_udp_owners(options.owner_table)) {
    DatapathCommand cmd;
    cmd.kind = DatapathCommand::Kind::OwnerSnapshot;
    cmd.snapshot = std::move(*snap);
    send_command(commands, wake, std::move(cmd));
  }
}

}  // namespace

void capture_supervisor(CaptureConfig config, std::shared_ptr<CaptureRequestChannel> requests,
                        std::shared_ptr<CommandChannel> commands, std::shared_ptr<const platform::Event> wake,
                        WindivertDatapathOptions options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock::instance();
  std::set<std::uint16_t> desired;
  std::size_t limit = options.initial_offload_limit;
  std::optional<std::set<std::uint16_t>> armed_set;
  std::optional<MonoTime> retry;

  send_owner_snapshot(options, *commands, *wake);
  MonoTime owner_deadline = clock.mono_now() + options.owner_interval;

  for (;;) {
    // A retry deadline that has passed is obeyed now or forgotten: kept, it would keep the wait below at zero.
    if (retry && clock.mono_now() >= *retry) retry.reset();
    if (!retry && (!armed_set || *armed_set != desired)) {
      for (;;) {
        std::set<std::uint16_t> ports;
        for (const auto p : desired) {
          if (ports.size() >= limit) break;
          ports.insert(p);
        }
        const std::string filter = build_correlator_filter(config.excluded_ports, ports, config.windivert_option != 0,
                                                           config.callout_option != 0);
        auto handle = open_network_handle(filter, kNetworkHandlePriority, 0);
        if (handle) {
          const std::int64_t armed_at = perf_counter_now();
          auto rx = OverlappedReceiver::create(std::move(*handle), kRecvBatchRecords, kNetworkRecvBytes);
          if (!rx) {
            log::warn(kLogTarget, "NETWORK receiver unavailable", {log::field("error", rx.error().message())});
            retry = clock.mono_now() + options.retry_interval;
            break;
          }
          log::debug(kLogTarget, "capture NETWORK handle armed", {log::field("offloaded", ports.size())});
          DatapathCommand cmd;
          cmd.kind = DatapathCommand::Kind::NetworkHandleReady;
          cmd.network = std::make_unique<NetworkReceiver>(NetworkReceiver{ports, armed_at, std::move(*rx)});
          send_command(*commands, *wake, std::move(cmd));
          armed_set = desired;
          retry.reset();
          break;
        }
        if (!ports.empty()) {
          log::debug(kLogTarget, "filter refused; fewer offloaded ports",
                     {log::field("error", handle.error().message()), log::field("offloaded", ports.size())});
          limit = ports.size() / 2;
          continue;
        }
        log::warn(kLogTarget, "NETWORK handle unavailable; retrying",
                  {log::field("error", handle.error().message()), log::field("filter", filter)});
        retry = clock.mono_now() + options.retry_interval;
        break;
      }
    }

    const auto deadline = retry ? std::min(owner_deadline, *retry) : owner_deadline;
    const auto wait = std::max(deadline - clock.mono_now(), MonoClock::duration::zero());
    CaptureRequest req;
    // The wait itself is the system's: the clock above says how long, the condition variable only takes when.
    const auto status = requests->receive_until(req, MonoClock::now() + wait);
    if (options.capture_wakeups_for_test != nullptr) options.capture_wakeups_for_test->fetch_add(1);
    if (status == platform::ReceiveStatus::Closed) return;
    if (status == platform::ReceiveStatus::Received) {
      bool more = true;
      while (more) {
        switch (req.kind) {
          case CaptureRequest::Kind::OffloadChanged:
            desired = std::move(req.ports);
            break;
          case CaptureRequest::Kind::HandleFailed:
            armed_set.reset();
            break;
          case CaptureRequest::Kind::StopCapture:
            return;
        }
        auto next = requests->try_receive();
        more = next.has_value();
        if (more) req = std::move(*next);
      }
      continue;
    }
    if (clock.mono_now() >= owner_deadline) {
      owner_deadline = clock.mono_now() + options.owner_interval;
      send_owner_snapshot(options, *commands, *wake);
      DatapathCommand tick;
      tick.kind = DatapathCommand::Kind::Tick;
      send_command(*commands, *wake, std::move(tick));
    }
  }
}

// ---- hvz-datapath ---------------------------------------------------------------------------------------------

DatapathLoop::DatapathLoop(FlowCorrelator c, OverlappedReceiver socket, OverlappedReceiver flow,
                           std::shared_ptr<CommandChannel> cmds, std::shared_ptr<const platform::Event> wake_event,
                           WaitableTimer t)
    : correlator(std::move(c)),
      socket_receiver(std::move(socket)),
      flow_receiver(std::move(flow)),
      commands(std::move(cmds)),
      wake(std::move(wake_event)),
      timer(std::move(t)) {
  batch_bytes.reserve(kNetworkRecvBytes);
  batch_addresses.reserve(kRecvBatchRecords);
  wait_handles.reserve(16);
}

void DatapathLoop::inject_own_replies_on(std::shared_ptr<DivertHandle> handle) {
  own_injector.emplace(handle->raw(), *correlator.stats);
  reply_handle = std::move(handle);
}

void DatapathLoop::flush_own_replies() {
  if (own_injector) inject_own_replies(*correlator.reply_channel, *own_injector, reply_cmd);
}

void DatapathLoop::retire_current() {
  FlowCorrelator& c = correlator;
  if (c.current) {
    NetworkReceiver old = std::move(*c.current);
    c.current.reset();
    (void)shutdown_recv(old.receiver.handle().shutdown_handle());
    c.draining.push_back(std::move(old));
  }
  c.disarm();
}

void DatapathLoop::apply_command(DatapathCommand& cmd) {
  FlowCorrelator& c = correlator;
  switch (cmd.kind) {
    case DatapathCommand::Kind::NetworkHandleReady: {
      if (!cmd.network) return;
      NetworkReceiver& rx = *cmd.network;
      if (auto r = rx.receiver.recv_overlapped(); !r) {
        log::warn(kLogTarget, "NETWORK handle receive failed", {log::field("error", r.error().message())});
        if (c.capture_requests) (void)c.capture_requests->send(CaptureRequest{CaptureRequest::Kind::HandleFailed, {}});
        cmd.network.reset();
        return;
      }
      if (c.current) {
        NetworkReceiver old = std::move(*c.current);
        c.current.reset();
        if (auto r = shutdown_recv(old.receiver.handle().shutdown_handle()); !r)
          log::debug(kLogTarget, "previous NETWORK handle shutdown", {log::field("error", r.error().message())});
        c.draining.push_back(std::move(old));
        bump(c.stats->counters.handle_swaps);
      }
      c.arm(rx.ports, rx.armed_at);
      bump(c.stats->counters.network_handles);
      c.current.emplace(std::move(rx));
      cmd.network.reset();
      return;
    }
    case DatapathCommand::Kind::OwnerSnapshot:
      c.apply_owner_snapshot(cmd.snapshot);
      return;
    case DatapathCommand::Kind::ProcessGone:
      c.apply_process_gone(cmd.pid);
      return;
    case DatapathCommand::Kind::Tick:
      c.apply_tick(clock->mono_now());
      return;
    case DatapathCommand::Kind::RoutingDecided:
      if (cmd.routing) c.apply_routing_decision(cmd.pid, std::move(*cmd.routing), clock->mono_now());
      return;
    case DatapathCommand::Kind::Stop:
      stop_requested = true;
      retire_current();
      return;
  }
}

std::expected<void, DivertError> DatapathLoop::apply_events() {
  for (;;) {
    bool any = false;
    auto s = socket_receiver.collect();
    if (!s) return std::unexpected(s.error());
    if (s->has_value()) {
      any = true;
      const MonoTime now = clock->mono_now();
      for (const auto& ev : socket_receiver.addresses((*s)->records)) correlator.apply_socket_event(ev, now);
      if (auto r = socket_receiver.recv_overlapped(); !r) return r;
    }
    auto f = flow_receiver.collect();
    if (!f) return std::unexpected(f.error());
    if (f->has_value()) {
      any = true;
      for (const auto& ev : flow_receiver.addresses((*f)->records)) correlator.apply_flow_event(ev);
      if (auto r = flow_receiver.recv_overlapped(); !r) return r;
    }
    if (!any) return {};
  }
}

std::expected<void, DivertError> DatapathLoop::process_batch(std::size_t index, std::size_t records,
                                                             std::size_t bytes) {
  FlowCorrelator& c = correlator;
  c.batch_ticks = perf_counter_now();
  c.first_batch_ticks = first_in_pass ? c.wake_ticks : c.batch_ticks;
  first_in_pass = false;
  OverlappedReceiver& rx = index == 0 ? c.current->receiver : c.draining[index - 1].receiver;
  const ByteSpan packet = rx.packet_bytes(bytes);
  batch_bytes.assign(packet.begin(), packet.end());
  const auto addrs = rx.addresses(records);
  batch_addresses.assign(addrs.begin(), addrs.end());
  if (auto r = apply_events(); !r) return r;
  bump(c.stats->counters.batches);
  c.resend.clear();
  const MonoTime t = clock->mono_now();
  const std::int64_t q = perf_counter_now();
  if (!c.hold.records.empty()) c.reclassify_held_packets(t, q);
  std::size_t offset = 0;
  for (const auto& addr : batch_addresses) {
    const std::size_t left = batch_bytes.size() - offset;
    const std::uint8_t* p = batch_bytes.data() + offset;
    const std::size_t header = left >= 1 ? static_cast<std::size_t>(p[0] & 0x0f) * 4 : 0;
    const std::size_t total = left >= 4 ? load_be16(p + 2) : 0;
    if (left < 20 || (p[0] >> 4) != 4 || header < 20 || total < header || total > left) {
      bump(c.stats->counters.reinject_errors);  // the rest of the batch cannot be walked
      break;
    }
    c.classify(ByteSpan(p, total), addr, t, q, true);
    offset += total;
  }
  c.flush_resend_batch(true, index);
  flush_own_replies();
  return {};
}

std::expected<void, DivertError> DatapathLoop::run_pass() {
  FlowCorrelator& c = correlator;
  std::vector<pollfd>& fds = wait_handles;
  fds.clear();
  fds.push_back({wake->fd(), POLLIN, 0});
  fds.push_back({timer.timer.fd(), POLLIN, 0});
  fds.push_back({socket_receiver.event_fd(), POLLIN, 0});
  fds.push_back({flow_receiver.event_fd(), POLLIN, 0});
  if (c.current) fds.push_back({c.current->receiver.event_fd(), POLLIN, 0});
  for (const auto& d : c.draining) fds.push_back({d.receiver.event_fd(), POLLIN, 0});
  for (;;) {
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r >= 0) break;
    if (errno != EINTR) return std::unexpected(DivertError::os(static_cast<std::uint32_t>(errno)));
  }
  wake->consume();
  timer.timer.consume();
  c.wake_ticks = perf_counter_now();
  first_in_pass = true;

  while (auto cmd = commands->try_receive()) apply_command(*cmd);
  if (auto r = apply_events(); !r) return r;

  if (!c.hold.records.empty()) {
    c.resend.clear();
    c.reclassify_held_packets(clock->mono_now(), perf_counter_now());
    c.flush_resend_batch(false, 0);
  }

  std::size_t i = 0;
  while (i <= c.draining.size()) {
    OverlappedReceiver* rx = nullptr;
    if (i == 0) {
      if (c.current) rx = &c.current->receiver;
    } else {
      rx = &c.draining[i - 1].receiver;
    }
    if (rx == nullptr || !rx->pending()) {
      ++i;
      continue;
    }
    auto got = rx->collect();
    if (!got) {
      c.handle_network_failure(i, got.error());
      continue;
    }
    if (!got->has_value()) {
      ++i;
      continue;
    }
    if (auto r = process_batch(i, (*got)->records, (*got)->bytes); !r) return r;
    OverlappedReceiver& again = i == 0 ? c.current->receiver : c.draining[i - 1].receiver;
    if (auto s = again.recv_overlapped(); !s) c.handle_network_failure(i, s.error());
  }

  c.refresh_gauges();
  if (const auto deadline = c.earliest_hold_deadline()) {
    const std::int64_t ticks = *deadline - perf_counter_now();
    (void)arm_timer(timer, ticks > 0 ? ticks : 0, c.qpc_frequency);
  } else {
    cancel_timer(timer);
  }
  if (c.offload != c.armed_ports && c.offload != last_sent_offload) {
    last_sent_offload = c.offload;
    if (c.capture_requests)
      (void)c.capture_requests->send(CaptureRequest{CaptureRequest::Kind::OffloadChanged, c.offload});
  }
  c.stats->counters.offloaded_ports.store(c.offload.size(), std::memory_order_relaxed);
  flush_own_replies();  // whatever the sinks gave outside a batch: held packets, commands
  return {};
}

void DatapathLoop::flush_held_at_stop() {
  FlowCorrelator& c = correlator;
  if (c.hold.records.empty()) return;
  c.resend.clear();
  for (const auto& rec : c.hold.records)
    c.queue_resend(ByteSpan(c.hold.bytes).subspan(rec.offset, rec.length), rec.address, rec.address.timestamp, false,
                   0);
  c.hold.records.clear();
  c.hold.bytes.clear();
  c.wake_ticks = perf_counter_now();
  c.flush_resend_batch(false, 0);
}

void windivert_datapath_loop(DatapathLoop& loop) {
  auto registration = set_datapath_thread_priority("datapath");
  // Replies the sinks give during a batch go out from here when it ends, without waking hvz-inject: in
  // ping-pong that wake-up would be a large part of the cost of a packet.
  std::optional<ReplyChannel::DrainingScope> own_replies;
  if (loop.own_injector) own_replies.emplace(*loop.correlator.reply_channel);
  auto start_socket = loop.socket_receiver.recv_overlapped();
  auto start_flow = start_socket ? loop.flow_receiver.recv_overlapped() : start_socket;
  if (!start_socket || !start_flow) {
    log::warn(
        kLogTarget, "capture datapath stopped",
        {log::field("error", divert_error_to_io(!start_socket ? start_socket.error() : start_flow.error()).message())});
  } else {
    while (!loop.stop_requested) {
      if (auto r = loop.run_pass(); !r) {
        log::warn(kLogTarget, "capture datapath stopped",
                  {log::field("error", divert_error_to_io(r.error()).message())});
        break;
      }
    }
  }
  loop.retire_current();
  while (!loop.correlator.draining.empty()) {
    if (auto r = loop.run_pass(); !r) {
      log::debug(kLogTarget, "draining after stop", {log::field("error", divert_error_to_io(r.error()).message())});
      break;
    }
  }
  loop.flush_held_at_stop();
  loop.flush_own_replies();
  own_replies.reset();
  loop.correlator.last_resort.reset();
  loop.correlator.stats->running.store(false, std::memory_order_release);
  (void)registration;
}

// ---- start and stop -----------------------------------------------------------------------------------------

std::expected<std::unique_ptr<WindivertDatapath>, InterceptError> start_windivert_datapath(
    CorrelatorContext context, const CaptureConfig& config, WindivertDatapathOptions options) {
  auto freq = qpc_frequency();
  if (!freq) return std::unexpected(freq.error());
  auto socket = open_socket_handle(kSocketEventsFilter, kSocketHandlePriority);
  if (!socket) return std::unexpected(divert_error_to_io(socket.error()));
  auto flow = open_flow_handle(config.windivert_option != 0 ? "udp" : "udp and !loopback", kFlowHandlePriority, 0);
  if (!flow) return std::unexpected(divert_error_to_io(flow.error()));
  auto socket_rx = OverlappedReceiver::create(std::move(*socket), kRecvBatchRecords, 0);
  if (!socket_rx) return std::unexpected(divert_error_to_io(socket_rx.error()));
  auto flow_rx = OverlappedReceiver::create(std::move(*flow), kRecvBatchRecords, 0);
  if (!flow_rx) return std::unexpected(divert_error_to_io(flow_rx.error()));
  auto inject = open_network_handle("false", kNetworkHandlePriority, platform::kDivertFlagSendOnly);
  if (!inject) return std::unexpected(divert_error_to_io(inject.error()));
  auto timer = create_waitable_timer();
  if (!timer) return std::unexpected(InterceptError::io(timer.error().message()));
  auto wake = create_event();
  if (!wake) return std::unexpected(InterceptError::io(wake.error().message()));

  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock::instance();
  auto dp = std::make_unique<WindivertDatapath>();
  dp->wake_ = std::make_shared<const platform::Event>(std::move(*wake));
  dp->commands_ = std::make_shared<CommandChannel>();
  dp->requests_ = std::make_shared<CaptureRequestChannel>();
  dp->inject_ = std::make_shared<ReplyChannel>(kReplyChannelCapacity, kWindivertReplyLimits);
  dp->stats_ = std::make_shared<DatapathShared>(clock.mono_now());
  dp->stats_->running.store(true);

  auto inject_handle = std::make_shared<DivertHandle>(std::move(*inject));
  auto injector = spawn_named_thread("hvz-inject", [h = inject_handle, ch = dp->inject_, s = dp->stats_]() mutable {
    windivert_inject_loop(std::move(h), ch, s);
  });
  if (!injector) return std::unexpected(InterceptError::io(injector.error().message()));
  dp->injector_ = std::move(*injector);

  FlowCorrelator correlator(dp->stats_, *freq, std::move(context), dp->inject_);
  correlator.capture_requests = dp->requests_;
  correlator.decisions = std::make_shared<CommandDecisionSink>(dp->commands_, dp->wake_);
  auto loop = std::make_shared<DatapathLoop>(std::move(correlator), std::move(*socket_rx), std::move(*flow_rx),
                                             dp->commands_, dp->wake_, std::move(*timer));
  loop->clock = &clock;
  loop->inject_own_replies_on(std::move(inject_handle));
  auto datapath = spawn_named_thread("hvz-datapath", [loop]() mutable {
    windivert_datapath_loop(*loop);
    loop.reset();  // closes every handle, receiver and the timer on this thread
  });
  if (!datapath) {
    dp->stop();
    return std::unexpected(InterceptError::io(datapath.error().message()));
  }
  dp->datapath_ = std::move(*datapath);
  loop.reset();

  auto capture = spawn_named_thread("hvz-capture", [config, r = dp->requests_, c = dp->commands_, w = dp->wake_,
                                                    options] { capture_supervisor(config, r, c, w, options); });
  if (!capture) {
    dp->stop();
    return std::unexpected(InterceptError::io(capture.error().message()));
  }
  dp->capture_ = std::move(*capture);

  set_wfp_datapath_active(false);
  register_datapath(dp->stats_);
  return dp;
}

WindivertDatapath::~WindivertDatapath() {
  stop();
}

void WindivertDatapath::stop() {
  if (stats_) stats_->running.store(false, std::memory_order_release);
  if (capture_.joinable()) {
    (void)requests_->send(CaptureRequest{CaptureRequest::Kind::StopCapture, {}});
    capture_.join();
  }
  if (datapath_.joinable()) {
    DatapathCommand stop;
    stop.kind = DatapathCommand::Kind::Stop;
    (void)commands_->send(std::move(stop));
    wake_->set();
    datapath_.join();
  }
  if (injector_.joinable()) {
    (void)inject_->send_blocking_with([](InjectCommand& c) {
      c.tag = InjectCommand::Tag::Stop;
      c.context.reset();
    });
    injector_.join();
  }
  // Sinks that outlive the datapath see a closed channel, not one that fills and is never read; so does a
  // router that delivers a decision late.
  if (inject_) inject_->close();
  if (commands_) commands_->close();
}

bool WindivertDatapath::notify_process_exit(std::uint32_t pid) {
  DatapathCommand cmd;
  cmd.kind = DatapathCommand::Kind::ProcessGone;
  cmd.pid = pid;
  if (!commands_ || !commands_->send(std::move(cmd))) return false;
  wake_->set();
  return true;
}

bool WindivertDatapath::is_running() const {
  return datapath_.joinable() && stats_ && stats_->running.load(std::memory_order_acquire);
}

DatapathBackend windivert_datapath_backend(WindivertDatapathOptions options) {
  return DatapathBackend{
      kWinDivertBackendName, nullptr,
      [options](const DatapathStartArgs& args) -> std::expected<std::unique_ptr<Datapath>, InterceptError> {
        auto dp = start_windivert_datapath(CorrelatorContext{args.router, args.own_pid}, args.config, options);
        if (!dp) return std::unexpected(dp.error());
        return std::unique_ptr<Datapath>(std::move(*dp));
      }};
}

}  // namespace tervik::intercept
