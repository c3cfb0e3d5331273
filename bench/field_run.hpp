#pragma once
// The v3field command: the field test of automatic routing. It runs the service's capture supervision and
// automatic sessions inside this process against a real control plane and real relays: arms the capture for
// one game, waits until the armed session holds a relay session (READY), waits for the person to start the
// game, follows the game's traffic for a fixed time and reports the acceptance figures. It never starts or
// stops the game and never talks to a running service.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bench/field_settings.hpp"
#include "bench/frame.hpp"
#include "common/clock.hpp"
#include "ipc/datapath_stats.hpp"
#include "supervision/route_status.hpp"
#include "supervision/router_records.hpp"

namespace tervik::bench {

/// What one look at the capture shows of the game.
struct FieldReadings {
  std::optional<ipc::DatapathStats> game;    // none: the datapath holds no statistics for the game's process
  std::optional<ipc::CaptureStats> capture;  // none: no capture runs
  supervision::RouterCountersSnapshot router;
  supervision::RouteStatus route;
};

/// The game process capture routes.
struct FieldGame {
  std::uint32_t pid = 0;
  bool adopted_armed = false;  // its flows took over the armed session
};

/// The capture and session side of the run: the service's capture supervision in this process, or a fake.
/// Called only from the run's task.
class FieldCapture {
 public:
  virtual ~FieldCapture() = default;
  /// Registers the game for capture.
  virtual void start() = 0;
  /// One reconciliation pass of capture supervision.
  virtual void supervise() = 0;
  /// A capture runs and the game's armed session holds an established relay session.
  [[nodiscard]] virtual bool armed_ready() = 0;
  /// The routed game process whose statistics the datapath keeps; none while the game has sent nothing (or ended).
  [[nodiscard]] virtual std::optional<FieldGame> routed_game() = 0;
  /// The routed game's session holds its session plan.
  [[nodiscard]] virtual bool game_plan_ready() = 0;
  [[nodiscard]] virtual FieldReadings read(std::uint32_t pid) = 0;
  /// Removes the game from capture, closing its sessions.
  virtual void stop() = 0;
  /// Ends everything the capture started; the object is dropped afterwards.
  virtual boost::asio::awaitable<void> release() = 0;
};

/// Makes the control-plane client and the capture. Errors: the control-plane settings' or the client's text.
using FieldCaptureMaker = std::function<std::expected<std::unique_ptr<FieldCapture>, std::string>(
    const FieldSettings&, boost::asio::any_io_executor)>;

/// The run's paces and limits.
struct FieldTiming {
  std::chrono::nanoseconds ready_interval = std::chrono::seconds(2);
  std::chrono::nanoseconds ready_limit = std::chrono::seconds(120);
  std::chrono::nanoseconds wait_poll = std::chrono::milliseconds(200);
  std::chrono::nanoseconds sample_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds final_pause = std::chrono::milliseconds(500);
};

/// What the run takes from its surroundings; tests put fakes and short paces here.
struct FieldEnvironment {
  FieldCaptureMaker make_capture;
  /// The pid of a process whose executable is the game, when one runs.
  std::function<std::optional<std::uint32_t>(std::string_view game)> find_game;
  /// Readings of the monotonic clock for every limit and figure (the timers pace with the real one).
  const Clock* clock = &SystemClock::instance();
  FieldTiming timing;
};

/// The service's capture supervision, automatic sessions and control-plane client; the gates are PerKeyGates.
[[nodiscard]] std::expected<std::unique_ptr<FieldCapture>, std::string> service_field_capture(
    const FieldSettings& settings, boost::asio::any_io_executor executor);
/// service_field_capture, the /proc scan, the system clock and the normal paces.
[[nodiscard]] FieldEnvironment default_field_environment();

/// True when strictly more than `limit` has passed from `since` to `now`.
[[nodiscard]] bool past_limit(MonoTime since, MonoTime now, std::chrono::nanoseconds limit) noexcept;

/// The run on the caller's runtime. READY and sample lines go to `out`, the already-running warning to `err`.
/// Errors: the capture maker's text, "capture or armed session not ready within 120 s", "ready file: <system
/// error>", "<game> did not start within <n> s", "no datapath statistics for the game", a converter's text.
[[nodiscard]] boost::asio::awaitable<CommandOutcome> v3field_task(FieldSettings settings, FieldEnvironment env,
                                                                  std::ostream& out, std::ostream& err);

/// The command: reads the options (read_field_settings) and runs v3field_task on a runtime of its own.
[[nodiscard]] CommandOutcome run_v3field(const BenchOptions& options, std::ostream& out, std::ostream& err,
                                         FieldEnvironment env);

}  // namespace tervik::bench
