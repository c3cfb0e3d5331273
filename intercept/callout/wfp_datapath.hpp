#pragma once
// The callout-driver datapath: finds game processes by reconciling the process list and registers them with
// the driver, receives their diverted UDP packets (shared ring, or blocking batch receive), hands each game
// flow's packets to its FlowSink, re-injects everything it does not route, and injects the replies and direct
// packets the sinks send back. Three OS threads: "hvz-wfp-datapath", "hvz-wfp-inject", "hvz-wfp-supervisor".
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/clock.hpp"
#include "intercept/capture_registry.hpp"
#include "intercept/datapath.hpp"
#include "intercept/datapath_backend.hpp"
#include "intercept/datapath_stats.hpp"
#include "intercept/flow_sink.hpp"
#include "intercept/intercept_error.hpp"
#include "platform/wfp_v3_wire.hpp"

namespace tervik::intercept {

struct WfpDatapathOptions {
  std::string device_path{platform::wfp_wire::kDevicePath};
  /// Source of running pids for reconciliation; the process table when empty.
  std::function<std::error_code(std::vector<std::uint32_t>&)> enum_process_ids;
  /// Reconciliation period without and with a registered game.
  std::chrono::milliseconds idle_reconcile_interval{1000};
  std::chrono::milliseconds games_reconcile_interval{2000};
  /// Clock of flow idle expiry; the system clock when null.
  const Clock* clock = nullptr;
};

class WfpDatapath;

/// The running datapath; dropping it stops the datapath and joins its threads.
class WfpDatapathHandle final : public Datapath {
 public:
  explicit WfpDatapathHandle(std::unique_ptr<WfpDatapath> impl);
  WfpDatapathHandle(WfpDatapathHandle&&) noexcept;
  WfpDatapathHandle& operator=(WfpDatapathHandle&&) noexcept;
  ~WfpDatapathHandle() override;

  [[nodiscard]] std::string_view name() const noexcept override { return kWfpBackendName; }
  /// Capture supervision saw the process exit: it is unregistered and forgotten. False when the event could not
  /// be queued (the datapath is stopping).
  bool notify_process_exit(std::uint32_t pid) override;
  /// True while the receive thread runs and the running flag is set.
  [[nodiscard]] bool is_running() const override;
  [[nodiscard]] const std::shared_ptr<DatapathShared>& shared() const;
  [[nodiscard]] const std::shared_ptr<DatapathShared>& stats() const override { return shared(); }
  /// Stops now (otherwise done when dropped); idempotent.
  void stop() override;

 private:
  std::unique_ptr<WfpDatapath> impl_;
};

/// Starts the datapath. Game processes already running are registered before any thread starts.
/// Errors: the device-open, excluded-ports or control-request Wfp error; Io for the frequency, the stop event
/// or a thread spawn. A failed start leaves no thread running and closes its handles.
[[nodiscard]] std::expected<WfpDatapathHandle, InterceptError> start_wfp_datapath(
    std::shared_ptr<ProcessRouter> router, std::uint32_t own_pid, const CaptureConfig& config,
    WfpDatapathOptions options = {});

/// The callout-driver path as an entry of the backend table; available when its control device opens.
[[nodiscard]] DatapathBackend wfp_datapath_backend(WfpDatapathOptions options = {});

}  // namespace tervik::intercept
