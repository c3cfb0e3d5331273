#pragma once
// The two clocks of a session's plan. The start task backs off between plan requests that fail (and holds a plan
// that offers no relay); the supervisor renews the plan ahead of its expiry, retries a failed renewal with a
// doubling delay that never runs past the grant's last useful moment, and then gives the session up.
// Sans-I/O: times come in, waits and deadlines go out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervik::supervision {

/// Timing of the start task.
struct StartSettings {
  std::chrono::milliseconds retry_initial{2000};
  std::chrono::milliseconds retry_max{30000};
  std::chrono::milliseconds hold_without_primary{30000};
};

/// What the start task does after a failed step: show `status`, wait `wait`, ask for a plan again.
struct StartBackoff {
  std::chrono::milliseconds wait{0};
  std::string status;
  friend bool operator==(const StartBackoff&, const StartBackoff&) = default;
};

/// The start task's back-off, shared by failed plan requests and failed primary admissions; a plan without a
/// primary waits its own fixed time and leaves the back-off alone.
class PlanRetry {
 public:
  explicit PlanRetry(StartSettings s = {}) : settings_(s), delay_(s.retry_initial) {}

  /// The plan request failed: "failsafe_control_unavailable", then the delay doubles up to the cap.
  [[nodiscard]] StartBackoff on_plan_failed();
  /// The plan names no primary: its selection reason is the status for a fixed hold.
  [[nodiscard]] StartBackoff on_plan_without_primary(std::string_view reason);
  /// The primary's admission failed: "relay_unreachable", then the delay doubles up to the cap.
  [[nodiscard]] StartBackoff on_primary_failed();
  /// A primary was admitted (or a supervised session asks for a new plan): the back-off starts over.
  void on_primary_admitted() noexcept { delay_ = settings_.retry_initial; }
  [[nodiscard]] std::chrono::milliseconds next_delay() const noexcept { return delay_; }

 private:
  [[nodiscard]] StartBackoff back_off(std::string status);
  StartSettings settings_;
  std::chrono::milliseconds delay_;
};

/// Renewal timing of the supervisor, in Unix milliseconds.
struct RenewalTiming {
  std::uint64_t renew_lead_ms = 120'000;
  std::uint64_t end_margin_ms = 10'000;
  std::chrono::milliseconds retry_initial{5000};
  std::chrono::milliseconds retry_max{60000};
};

/// The regular renewal time is the lead before the plan's end, except that a plan is never renewed before half of
/// the validity it had when it was taken over has passed: a short plan (a 60 s plan is inside the 120 s lead from
/// its first moment) would otherwise be renewed again on every pass of the supervisor, and a plan just over the
/// lead a second after each renewal. The half-way time is still no later than `end_margin_ms` before the end, so a
/// renewal that fails there has no retry left rather than a grant already inside its last seconds; and no regular
/// renewal comes sooner than kRenewalFloor after the last renewal request, whatever the plans' validity.
class RenewalSchedule {
 public:
  static constexpr std::chrono::milliseconds kEarlyRenewalCap{3000};
  static constexpr std::chrono::milliseconds kRenewalFloor{5000};

  explicit RenewalSchedule(RenewalTiming t = {}) : timing_(t), delay_(t.retry_initial) {}

  /// When the renewal is due: a scheduled retry or early renewal, else the regular time above (0 when a plan that
  /// was never taken over is already inside the lead).
  [[nodiscard]] std::uint64_t due_ms(std::uint64_t valid_until_ms) const noexcept;
  /// The plan in force counts its validity from `now_ms` (the supervision began with it).
  void on_plan_taken(std::uint64_t now_ms) noexcept { taken_ms_ = now_ms; }
  /// A renewal request went out: the next regular renewal waits at least kRenewalFloor, and a plan it brings
  /// counts its validity from here.
  void on_request(std::uint64_t now_ms) noexcept { requested_ms_ = now_ms; }
  /// A renewal failed, or its plan could not be applied. With more than `margin_ms` of validity left, schedules a
  /// retry at the earlier of now + delay and the end of validity less the margin, doubles the delay up to its cap
  /// and gives the retry time; otherwise gives nothing: the session ends.
  [[nodiscard]] std::optional<std::uint64_t> on_failure(std::uint64_t now_ms, std::uint64_t valid_until_ms,
                                                        std::uint64_t margin_ms);
  /// The margin for a failed request.
  [[nodiscard]] std::optional<std::uint64_t> on_failure(std::uint64_t now_ms, std::uint64_t valid_until_ms) {
    return on_failure(now_ms, valid_until_ms, timing_.end_margin_ms);
  }
  /// A renewed plan was applied: back to the regular time, counted from the request that brought it; the delay
  /// starts over.
  void on_applied() noexcept;
  /// After a primary switch: renew within the smaller of the first retry delay and 3 s, keeping an earlier
  /// scheduled time. The retry delay is left as it is.
  void request_early(std::uint64_t now_ms) noexcept;

  [[nodiscard]] bool scheduled() const noexcept { return at_ms_.has_value(); }
  [[nodiscard]] std::chrono::milliseconds retry_delay() const noexcept { return delay_; }
  [[nodiscard]] const RenewalTiming& timing() const noexcept { return timing_; }

 private:
  RenewalTiming timing_;
  std::chrono::milliseconds delay_;
  std::optional<std::uint64_t> at_ms_;
  std::optional<std::uint64_t> taken_ms_;      // when the plan in force was taken over
  std::optional<std::uint64_t> requested_ms_;  // the last renewal request
};

}  // namespace tervik::supervision
