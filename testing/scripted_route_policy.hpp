#pragma once
// A control plane for session-life tests: plans and renewals are answered from scripts in order (a plan, or a
// failure such as the control plane being down), every request is kept for inspection, closes are counted and
// measurement batches are acknowledged.
// With a script used up, requests fail as an unreachable control plane would. Thread-safe: the session runs on an
// I/O thread while the test reads.
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "supervision/route_policy_api.hpp"
#include "testing/wait.hpp"

namespace tervik::testing {

class ScriptedRoutePolicyApi final : public supervision::RoutePolicyApi {
 public:
  using PlanAnswer = std::expected<control::SessionPlan, control::ControlError>;

  /// The failure of an unreachable control plane.
  [[nodiscard]] static control::ControlError unreachable() {
    return control::ControlError::with(control::ControlErrorKind::Https, "control plane unreachable");
  }

  void script_plans(std::vector<PlanAnswer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) plans_.push_back(std::move(a));
  }
  void script_renewals(std::vector<PlanAnswer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) renewals_.push_back(std::move(a));
  }

  /// Raised after each request is kept: `eventually(api.calls(), ...)` looks again exactly then.
  [[nodiscard]] const EventCount& calls() const { return calls_; }

  [[nodiscard]] std::vector<routing::SessionRequestV3> plan_requests() const {
    std::lock_guard lock(mu_);
    return plan_requests_;
  }
  [[nodiscard]] std::vector<control::RenewRequestV3> renew_requests() const {
    std::lock_guard lock(mu_);
    return renew_requests_;
  }
  [[nodiscard]] std::vector<std::string> closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  [[nodiscard]] std::vector<control::MeasureRequestV3> measure_uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  [[nodiscard]] std::vector<std::optional<control::RoutingTableRef>> table_syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }

  boost::asio::awaitable<PlanAnswer> request_plan(routing::SessionRequestV3 request) override {
    co_return take(plans_, plan_requests_, std::move(request));
  }
  boost::asio::awaitable<PlanAnswer> renew_plan(control::RenewRequestV3 request) override {
    co_return take(renewals_, renew_requests_, std::move(request));
  }
  boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string session_id) override {
    {
      std::lock_guard lock(mu_);
      closes_.push_back(std::move(session_id));
    }
    calls_.raise();
    co_return std::expected<void, control::ControlError>{};
  }
  boost::asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3 request) override {
    control::MeasureAckV3 ack;
    ack.round_id = request.batch.round_id;
    {
      std::lock_guard lock(mu_);
      uploads_.push_back(std::move(request));
    }
    calls_.raise();
    co_return ack;
  }
  boost::asio::awaitable<void> sync_table(control::RoutingStateSink& sink, control::RoutingStateSlot& slot,
                                          std::optional<control::RoutingTableRef> reference) override {
    (void)sink;
    (void)slot;
    {
      std::lock_guard lock(mu_);
      syncs_.push_back(std::move(reference));
    }
    calls_.raise();
    co_return;
  }

 private:
  template <class Request>
  PlanAnswer take(std::deque<PlanAnswer>& script, std::vector<Request>& seen, Request request) {
    PlanAnswer a = std::unexpected(unreachable());
    {
      std::lock_guard lock(mu_);
      seen.push_back(std::move(request));
      if (!script.empty()) {
        a = std::move(script.front());
        script.pop_front();
      }
    }
    calls_.raise();
    return a;
  }

  mutable std::mutex mu_;
  std::deque<PlanAnswer> plans_, renewals_;
  std::vector<routing::SessionRequestV3> plan_requests_;
  std::vector<control::RenewRequestV3> renew_requests_;
  std::vector<std::string> closes_;
  std::vector<control::MeasureRequestV3> uploads_;
  std::vector<std::optional<control::RoutingTableRef>> syncs_;
  EventCount calls_;
};

}  // namespace tervik::testing
