#pragma once
// Exploration: the plan's explore relays are connected one at a time, in turn, each with a reader matching its
// probe replies; the order favours the relays the cost estimate ranks best for the session's first game
// destination. Beside it, the per-class queues of path ids that the supervisor's measurement probes are taken
// from, at most one id per 222,223,000 ns, class 0 three times in a row and then one turn for classes 1 to 3.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/socket_address.hpp"
#include "control/plan.hpp"
#include "ipc/values.hpp"
#include "quic/liveness.hpp"
#include "quic/relay_entry_source.hpp"
#include "routing/state.hpp"
#include "supervision/probe_reply_task.hpp"
#include "supervision/probe_schedule.hpp"
#include "supervision/relay_admission.hpp"
#include "supervision/relay_estimate.hpp"
#include "supervision/task_handle.hpp"

namespace tervik::supervision {

struct ProbePick {
  std::uint32_t path_id = 0;
  std::uint8_t probe_class = 0;
  friend bool operator==(const ProbePick&, const ProbePick&) = default;
};

/// Four queues (classes 0 to 3) of distinct path ids, 64 each, and the pacing of their picks. Allocates nothing.
class ProbeTargetQueues final : public ProbeQueue {
 public:
  static constexpr std::size_t kClasses = 4;
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::chrono::nanoseconds kPickSpacing{222'223'000};
  static constexpr std::uint8_t kClassZeroRun = 3;

  /// Appends the id to its class's queue unless it is queued there already or the queue is full. `probe_class`
  /// is below kClasses.
  void enqueue(std::uint8_t probe_class, std::uint32_t path_id) noexcept override;
  /// The next id and its class; none while less than kPickSpacing passed since the last pick (or the clock went
  /// back), and when every queue is empty.
  [[nodiscard]] std::optional<ProbePick> next_pick(MonoTime now) noexcept;
  /// next_pick without the class.
  [[nodiscard]] std::optional<std::uint32_t> next(MonoTime now) noexcept override;
  [[nodiscard]] std::size_t size(std::uint8_t probe_class) const noexcept { return rings_[probe_class].size; }
  [[nodiscard]] std::uint64_t picks() const noexcept { return picks_; }

 private:
  struct Ring {
    std::array<std::uint32_t, kCapacity> ids{};
    std::size_t head = 0;
    std::size_t size = 0;
  };
  [[nodiscard]] std::optional<std::uint8_t> first_non_empty(std::uint8_t from) const noexcept;

  std::array<Ring, kClasses> rings_{};
  std::optional<MonoTime> last_pick_;
  std::uint64_t picks_ = 0;
  std::uint8_t class_zero_run_ = 0;
};

/// The explore list in ranking order: stable, relays the ranking does not hold last. Unchanged for an empty ranking.
[[nodiscard]] std::vector<control::PathPlan> order_explore_candidates(std::span<const control::PathPlan> explore,
                                                                      std::span<const RelayRank> ranking);

/// One connected explore relay and the reader of its probe replies. Dropping it leaves the link to its other
/// holders; stop() ends both.
struct ExploreCandidate {
  control::PathPlan plan;
  LinkPtr link;
  std::shared_ptr<quic::OutstandingProbes> probes;  // where the prober records this link's probes
  TaskHandle probe_task;

  /// Aborts the reply reader and closes the link ("explore done").
  void stop();
};

inline constexpr std::chrono::seconds kExploreAdmissionLimit{2};

/// What choosing the next candidate reads.
struct ExploreContext {
  std::optional<SocketAddress> destination;           // the session's first game endpoint
  std::shared_ptr<const routing::ActiveRoutingState> routing;  // none: plan order
  FirstLegLookup first_leg;                           // the estimate's inputs
  ipc::ExitScope scope;
  std::uint64_t now_unix_ms = 0;
};

/// Admits the next explore relay in turn (cursor modulo the candidates, ordered by the estimate for the
/// destination when a routing state is given) as a standby path within 2 s, and starts the reader that passes its
/// probe replies to `results`. Nothing when the plan lists no explore path, or the admission fails or is late (the
/// turn is used up either way).
[[nodiscard]] boost::asio::awaitable<std::optional<ExploreCandidate>> connect_next_candidate(
    quic::RelayEntrySource& source, const PathInterface& interface, const control::SessionPlan& plan,
    const ExploreContext& context, std::uint64_t& cursor, ProbeResultSink results);

}  // namespace tervik::supervision
