#pragma once
// First-leg prewarm: before a game needs it, asks the control plane which relays it would plan on one interface,
// probes each planned ingress a few times, closes the plan again and leaves the median round trips in the capture
// registry's first-leg cache, so the next session start on that interface carries them in its plan request.
//
// The relays and the pacing tick are seams: the service admits QUIC relay sessions and ticks every 224.5 ms; tests
// script both. Every loop is bounded by ticks, so a gate that never opens still ends the prewarm.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/task_group.hpp"
#include "control/plan.hpp"
#include "intercept/capture_supervision.hpp"
#include "supervision/relay_admission.hpp"
#include "supervision/route_policy_api.hpp"

namespace tervik::supervision {

inline constexpr std::chrono::nanoseconds kPrewarmTick{224'500'000};
inline constexpr std::chrono::milliseconds kPrewarmReplyWait{1500};
inline constexpr std::uint32_t kPrewarmMaxAttempts = 64;
/// Ticks one relay may take, attempts or not: a closed gate spends ticks without attempts.
inline constexpr std::uint32_t kPrewarmMaxTicks = 2 * kPrewarmMaxAttempts;
inline constexpr std::size_t kPrewarmSamples = 4;

/// A probe's answer: the round trip and the relay's status byte (0: answered in full).
struct PrewarmReply {
  std::chrono::nanoseconds rtt{0};
  std::uint8_t status = 0;
};

/// One admitted relay session being probed.
class PrewarmLink {
 public:
  virtual ~PrewarmLink() = default;
  /// Sends a probe; false when the connection did not take it. Errors are the connection's.
  [[nodiscard]] virtual std::expected<bool, std::string> send_probe(std::uint32_t nonce, std::uint32_t sequence) = 0;
  /// The next probe reply, or none when `within` passes first or the link closed.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<PrewarmReply>> next_reply(
      std::chrono::milliseconds within) = 0;
  /// Stops reading replies and closes the relay session with code 0, "prewarm done".
  virtual void close() = 0;
};

/// Admits relay sessions for prewarm probing.
class PrewarmRelays {
 public:
  virtual ~PrewarmRelays() = default;
  /// A session to the path's ingress on the interface. Errors: the admission's text (the path is skipped).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::unique_ptr<PrewarmLink>, std::string>> admit(
      const PathInterface& interface, const control::PathPlan& path) = 0;
};

/// The pacing tick of one relay's probes.
class PrewarmTicker {
 public:
  virtual ~PrewarmTicker() = default;
  /// Waits for the next tick.
  [[nodiscard]] virtual boost::asio::awaitable<void> tick() = 0;
};
using TickerMaker = std::function<std::unique_ptr<PrewarmTicker>()>;
/// A steady timer ticking every 224.5 ms from its creation.
[[nodiscard]] TickerMaker steady_prewarm_ticker(boost::asio::any_io_executor executor);

struct PrewarmContext {
  std::string profile_id;
  /// The prewarm id capture supervision made for the interface.
  std::string network_context;
  std::optional<std::string> region;
  std::uint64_t profile_version = 0;
  intercept::RouteInterface interface;
  std::shared_ptr<RoutePolicyApi> api;
  std::shared_ptr<intercept::ProbeGate> gate;  // the interface's; none lets every probe go
  std::shared_ptr<PrewarmRelays> relays;
  TickerMaker ticker;
  const Clock* clock = &SystemClock::instance();
};

/// The median of round trips in microseconds: the ⌈n/2⌉-th smallest of n; none for no samples.
[[nodiscard]] std::optional<std::uint32_t> median_rtt_us(std::span<const std::uint32_t> rtts_us);

/// The session request a prewarm posts: interface index in decimal, no first legs, no destinations, the
/// "route-policy-v3" capability.
[[nodiscard]] routing::SessionRequestV3 prewarm_session_request(const PrewarmContext& context);

/// Measures the planned relays' first legs; ends by finishing `lease` (releasing the interface and caching the
/// samples, when any). A failed plan request leaves the cache as it is.
[[nodiscard]] boost::asio::awaitable<void> first_leg_prewarm_task(PrewarmContext context,
                                                                  intercept::PrewarmLease lease);

/// What a prewarm takes from the control plane: the route-policy API and the relays to admit.
struct PrewarmLinks {
  std::shared_ptr<RoutePolicyApi> api;
  std::shared_ptr<PrewarmRelays> relays;
};
/// The links for the next start; none while there is no control-plane client yet.
using PrewarmLinksSource = std::function<std::optional<PrewarmLinks>()>;

/// Capture supervision's prewarm starter: runs `first_leg_prewarm_task` in `tasks` on `executor` for every start,
/// so that whoever stops the group waits for a plan request still in flight (its transfer thread resumes the
/// prewarm on the runtime, which must still exist then). A start without links, or after the group was stopped,
/// is dropped: its lease releases the interface.
class PrewarmRunner final : public intercept::PrewarmStarter {
 public:
  PrewarmRunner(boost::asio::any_io_executor executor, PrewarmLinksSource links, std::shared_ptr<TaskGroup> tasks,
                TickerMaker ticker, const Clock* clock = &SystemClock::instance());
  void start_prewarm(intercept::PrewarmStart start) override;

 private:
  boost::asio::any_io_executor executor_;
  PrewarmLinksSource links_;
  std::shared_ptr<TaskGroup> tasks_;
  TickerMaker ticker_;
  const Clock* clock_;
};

}  // namespace tervik::supervision
