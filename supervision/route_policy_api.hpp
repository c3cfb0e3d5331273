#pragma once
// What session life needs of the control plane: a plan, its renewal, the close notice and the measurement upload.
// Supervision talks to this seam rather than to ControlPlaneClient so its tests can script the control plane's
// answers (and its outages) without a server, while the service plugs in the real client.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "control/calls.hpp"
#include "control/error.hpp"
#include "control/plan.hpp"
#include "control/replies.hpp"
#include "control/table_sync.hpp"
#include "routing/route_policy_records.hpp"

namespace tervik::supervision {

class RoutePolicyApi {
 public:
  virtual ~RoutePolicyApi() = default;

  [[nodiscard]] virtual boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3 request) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3 request) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(
      std::string session_id) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>>
  upload_measurement(control::MeasureRequestV3 request) = 0;
  /// Brings the session's routing state in line with a plan's table reference; never fails (the state in force
  /// stays). By default nothing is synced.
  [[nodiscard]] virtual boost::asio::awaitable<void> sync_table(control::RoutingStateSink& sink,
                                                                control::RoutingStateSlot& slot,
                                                                std::optional<control::RoutingTableRef> reference) {
    (void)sink;
    (void)slot;
    (void)reference;
    co_return;
  }
};

/// The seam over the real control-plane client; the client must outlive it.
class ControlPlaneRoutePolicyApi final : public RoutePolicyApi {
 public:
  explicit ControlPlaneRoutePolicyApi(control::ControlPlaneClient& client) : client_(client) {}

  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3 request) override {
    co_return co_await control::post_session(client_, request);
  }
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3 request) override {
    co_return co_await control::renew_session(client_, request);
  }
  boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string session_id) override {
    co_return co_await control::close_session(client_, std::move(session_id));
  }
  boost::asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3 request) override {
    co_return co_await control::post_measurement(client_, request);
  }
  boost::asio::awaitable<void> sync_table(control::RoutingStateSink& sink, control::RoutingStateSlot& slot,
                                          std::optional<control::RoutingTableRef> reference) override {
    co_await control::sync_routing_table(client_, sink, slot, reference);
  }

 private:
  control::ControlPlaneClient& client_;
};

}  // namespace tervik::supervision
