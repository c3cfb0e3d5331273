#include "supervision/plan_retry.hpp"

#include <algorithm>

namespace tervik::supervision {

StartBackoff PlanRetry::back_off(std::string status) {
  StartBackoff out{delay_, std::move(status)};
  delay_ = std::min(delay_ * 2, settings_.retry_max);
  return out;
}

StartBackoff PlanRetry::on_plan_failed() {
  return back_off("failsafe_control_unavailable");
}

StartBackoff PlanRetry::on_plan_without_primary(std::string_view reason) {
  return {settings_.hold_without_primary, std::string(reason)};
}

StartBackoff PlanRetry::on_primary_failed() {
  return back_off("relay_unreachable");
}

namespace {
std::uint64_t minus(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}
}  // namespace

std::uint64_t RenewalSchedule::due_ms(std::uint64_t valid_until_ms) const noexcept {
  if (at_ms_) return *at_ms_;
  std::uint64_t due = minus(valid_until_ms, timing_.renew_lead_ms);
  if (taken_ms_) {
    const std::uint64_t half_way = *taken_ms_ + minus(valid_until_ms, *taken_ms_) / 2;
    due = std::max(due, std::min(half_way, minus(valid_until_ms, timing_.end_margin_ms)));
  }
  if (requested_ms_) due = std::max(due, *requested_ms_ + static_cast<std::uint64_t>(kRenewalFloor.count()));
  return due;
}

std::optional<std::uint64_t> RenewalSchedule::on_failure(std::uint64_t now_ms, std::uint64_t valid_until_ms,
                                                         std::uint64_t margin_ms) {
  const std::uint64_t remaining = valid_until_ms > now_ms ? valid_until_ms - now_ms : 0;
  if (margin_ms >= remaining) return std::nullopt;
  const auto delay = static_cast<std::uint64_t>(delay_.count());
  const std::uint64_t retry_at = std::min(now_ms + delay, valid_until_ms - margin_ms);
  at_ms_ = retry_at;
  delay_ = std::min(delay_ * 2, timing_.retry_max);
  return retry_at;
}

void RenewalSchedule::on_applied() noexcept {
  at_ms_.reset();
  if (requested_ms_) taken_ms_ = requested_ms_;
  delay_ = timing_.retry_initial;
}

void RenewalSchedule::request_early(std::uint64_t now_ms) noexcept {
  const auto lead = static_cast<std::uint64_t>(std::min(timing_.retry_initial, kEarlyRenewalCap).count());
  const std::uint64_t at = now_ms + lead;
  if (!at_ms_ || *at_ms_ > at) at_ms_ = at;
}

}  // namespace tervik::supervision
