#pragma once
// The calls of the route-policy API: asking for a session plan, renewing and closing it, and uploading a measurement
// round. Each goes through the request frame of ControlPlaneClient (POST, bearer, 524,288-byte caps for body and
// reply, 3 s, no retry) and returns its decoded reply or a ControlError; what a failure means for the session is
// the caller's business.
#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "control/client.hpp"
#include "control/error.hpp"
#include "control/plan.hpp"
#include "control/replies.hpp"
#include "routing/route_policy_records.hpp"

namespace tervik::control {

/// The body of "/v3/routing/renew": destinations before first_legs; everything but session_id left out when absent
/// or empty.
struct RenewRequestV3 {
  std::string session_id;
  std::vector<SocketAddress> destinations;
  std::vector<routing::FirstLegSample> first_legs;
  std::optional<std::uint32_t> active_primary_relay_id;
  std::optional<std::uint32_t> active_egress_relay_id;
  std::optional<std::string> session_token;
};
BOOST_DESCRIBE_STRUCT(RenewRequestV3, (),
                      (session_id, destinations, first_legs, active_primary_relay_id, active_egress_relay_id,
                       session_token))

/// The body of "/v3/routing/close".
struct CloseRequestV3 {
  std::string session_id;
};
BOOST_DESCRIBE_STRUCT(CloseRequestV3, (), (session_id))

/// The body of "/v3/routing/measure": the round, wrapped with the session's id and token (left out when absent).
struct MeasureRequestV3 {
  std::string session_id;
  routing::MeasurementBatchV3 batch;
  std::optional<std::string> session_token;
};
BOOST_DESCRIBE_STRUCT(MeasureRequestV3, (), (session_id, batch, session_token))

inline constexpr std::string_view kSessionPath = "/v3/routing/session";
inline constexpr std::string_view kRenewPath = "/v3/routing/renew";
inline constexpr std::string_view kClosePath = "/v3/routing/close";
inline constexpr std::string_view kMeasurePath = "/v3/routing/measure";

/// The compact JSON bodies.
[[nodiscard]] std::string session_request_body(const routing::SessionRequestV3& request);
[[nodiscard]] std::string renew_request_body(const RenewRequestV3& request);
[[nodiscard]] std::string close_request_body(std::string_view session_id);
[[nodiscard]] std::string measure_request_body(const MeasureRequestV3& request);

/// Asks for a new plan; the plan is returned as decoded. Errors: the validation texts ("client does not speak
/// route-policy-v3", "invalid identifiers", "too many entries", "invalid destination"; nothing sent), the frame's
/// errors, the plan reader's error.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionPlan, ControlError>> post_session(
    ControlPlaneClient& client, const routing::SessionRequestV3& request);

/// Asks for a fresh plan of a running session. Errors: the frame's, the plan reader's, "renewal of another session"
/// when the plan names another session id (the plan is dropped).
[[nodiscard]] boost::asio::awaitable<std::expected<SessionPlan, ControlError>> renew_session(
    ControlPlaneClient& client, const RenewRequestV3& request);

/// Tells the control plane that the session ended; the acknowledgement must hold exactly session_id (its value is
/// not compared). Errors: the frame's, the reader's (unknown, duplicate or missing `session_id`).
[[nodiscard]] boost::asio::awaitable<std::expected<void, ControlError>> close_session(ControlPlaneClient& client,
                                                                                      std::string session_id);

/// Uploads one measurement round (already validated by the caller) and returns the acknowledgement unchecked: the
/// caller compares its round_id. Errors: the frame's, the acknowledgement reader's.
[[nodiscard]] boost::asio::awaitable<std::expected<MeasureAckV3, ControlError>> post_measurement(
    ControlPlaneClient& client, const MeasureRequestV3& request);

/// A reading error as the call's error.
[[nodiscard]] ControlError json_failure(const json::JsonError& error);

}  // namespace tervik::control
