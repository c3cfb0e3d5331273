#pragma once
// The WinDivert backend of the datapath ("windivert_flow_correlator"): three threads. hvz-capture keeps a NETWORK
// capture handle armed with the current offload set and feeds owner snapshots and ticks; hvz-datapath receives
// batches, socket and flow events and classifies, and injects the replies its sinks give during a batch once the
// batch is done; hvz-inject injects the replies given on other threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string_view>
#include <thread>

#include <poll.h>

#include "common/clock.hpp"
#include "intercept/capture_registry.hpp"
#include "intercept/datapath.hpp"
#include "intercept/datapath_backend.hpp"
#include "intercept/datapath_thread.hpp"
#include "intercept/intercept_error.hpp"
#include "intercept/udp_owner_table.hpp"
#include "intercept/windivert/flow_correlator.hpp"
#include "intercept/windivert/windivert_inject.hpp"

namespace tervik::intercept {

inline constexpr std::int16_t kSocketHandlePriority = 12;
inline constexpr std::int16_t kFlowHandlePriority = 11;
inline constexpr std::int16_t kNetworkHandlePriority = 10;
inline constexpr std::string_view kSocketEventsFilter =
    "udp and (event == BIND or (event == CLOSE and remotePort == 0))";

/// A wrapper failure as it crosses into the rest of the service: an I/O error carrying the display text.
[[nodiscard]] InterceptError divert_error_to_io(const DivertError& e);

/// Tunables that tests shorten; the defaults are the service's.
struct WindivertDatapathOptions {
  UdpTableSource owner_table = system_udp_table();
  std::chrono::milliseconds owner_interval{5000};
  std::chrono::milliseconds retry_interval{1000};
  std::size_t initial_offload_limit = kMaxOffloadPorts;
  /// Clock of hvz-capture's deadlines and of hvz-datapath's flow and attach ages; the system clock when null.
  const Clock* clock = nullptr;
  /// Counts hvz-capture's wake-ups (one per return from its wait), so a test can tell waiting from spinning.
  std::atomic<std::uint64_t>* capture_wakeups_for_test = nullptr;
};

/// Body of hvz-capture.
void capture_supervisor(CaptureConfig config, std::shared_ptr<CaptureRequestChannel> requests,
                        std::shared_ptr<CommandChannel> commands, std::shared_ptr<const platform::Event> wake,
                        WindivertDatapathOptions options);

/// hvz-datapath's whole state besides the correlator.
struct DatapathLoop {
  DatapathLoop(FlowCorrelator c, OverlappedReceiver socket, OverlappedReceiver flow,
               std::shared_ptr<CommandChannel> cmds, std::shared_ptr<const platform::Event> wake_event,
               WaitableTimer t);
  FlowCorrelator correlator;
  OverlappedReceiver socket_receiver;
  OverlappedReceiver flow_receiver;
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<const platform::Event> wake;
  WaitableTimer timer;
  /// The instants of flow idleness and attach results; hvz-capture's ticks come from the same clock.
  const Clock* clock = &SystemClock::instance();
  std::set<std::uint16_t> last_sent_offload;
  Bytes batch_bytes;
  std::vector<DivertAddress> batch_addresses;
  std::vector<pollfd> wait_handles;  // rebuilt at every pass, storage kept
  bool stop_requested = false;
  bool first_in_pass = false;
  /// Set by `inject_own_replies_on`: replies the sinks give during a batch go out from this thread when the batch
  /// ends, on hvz-inject's handle (shared), without waking hvz-inject. Unset, every reply goes through hvz-inject.
  std::shared_ptr<DivertHandle> reply_handle;
  std::optional<WindivertInjector> own_injector;
  InjectCommand reply_cmd;

  /// Lets this loop inject the replies of its own batches on `handle` (hvz-inject's send-only handle).
  void inject_own_replies_on(std::shared_ptr<DivertHandle> handle);
  /// Injects what the reply channel holds now; nothing unless `inject_own_replies_on` was called.
  void flush_own_replies();
  /// One pass: wait, commands, events, held packets, NETWORK batches, gauges, timer, offload sync.
  [[nodiscard]] std::expected<void, DivertError> run_pass();
  void apply_command(DatapathCommand& cmd);
  void retire_current();
  [[nodiscard]] std::expected<void, DivertError> apply_events();
  [[nodiscard]] std::expected<void, DivertError> process_batch(std::size_t index, std::size_t records,
                                                               std::size_t bytes);
  void flush_held_at_stop();
};

/// Body of hvz-datapath; ends on Stop (after draining) or on a fatal error.
void windivert_datapath_loop(DatapathLoop& loop);

class WindivertDatapath final : public Datapath {
 public:
  WindivertDatapath() = default;
  WindivertDatapath(const WindivertDatapath&) = delete;
  WindivertDatapath& operator=(const WindivertDatapath&) = delete;
  /// Stops and joins the three threads (see stop()).
  ~WindivertDatapath() override;

  [[nodiscard]] std::string_view name() const noexcept override { return kWinDivertBackendName; }

  /// Clears the running flag, stops hvz-capture, then hvz-datapath (which drains and re-sends held packets),
  /// then hvz-inject; joins each in turn, then closes the injection channel so late sends fail as closed.
  /// Idempotent.
  void stop() override;
  /// Posts ProcessGone and, only when that was delivered, wakes the datapath thread.
  bool notify_process_exit(std::uint32_t pid) override;
  [[nodiscard]] bool is_running() const override;
  [[nodiscard]] const std::shared_ptr<DatapathShared>& stats() const noexcept override { return stats_; }
  [[nodiscard]] const std::shared_ptr<ReplyChannel>& inject_channel() const noexcept { return inject_; }

 private:
  friend std::expected<std::unique_ptr<WindivertDatapath>, InterceptError> start_windivert_datapath(
      CorrelatorContext, const CaptureConfig&, WindivertDatapathOptions);
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<CaptureRequestChannel> requests_;
  std::shared_ptr<ReplyChannel> inject_;
  std::shared_ptr<DatapathShared> stats_;
  std::shared_ptr<const platform::Event> wake_;
  std::shared_ptr<std::atomic<bool>> datapath_done_;
  std::thread capture_, datapath_, injector_;
};

/// Opens the SOCKET, FLOW and injection handles, creates the channels, the wake event and the timer, and starts
/// the three threads. Errors: "QueryPerformanceFrequency unavailable", a wrapper text, a system error, a spawn
/// error; whatever was made is closed.
[[nodiscard]] std::expected<std::unique_ptr<WindivertDatapath>, InterceptError> start_windivert_datapath(
    CorrelatorContext context, const CaptureConfig& config, WindivertDatapathOptions options = {});

/// The WinDivert path as an entry of the backend table; always available (a missing engine fails the start).
[[nodiscard]] DatapathBackend windivert_datapath_backend(WindivertDatapathOptions options = {});

}  // namespace tervik::intercept
