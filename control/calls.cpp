#include "control/calls.hpp"

#include "ipc/values.hpp"  // socket addresses in their text form
#include "json/describe.hpp"
#include "routing/route_policy.hpp"
#include "routing/route_policy_json.hpp"

namespace tervik::json {

template <>
struct JsonRecord<control::RenewRequestV3> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view) { return {.when_absent = WhenAbsent::Omit}; }
};
template <>
struct JsonRecord<control::CloseRequestV3> : JsonWriteOnlyRecordDefaults {};
template <>
struct JsonRecord<control::MeasureRequestV3> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view) { return {.when_absent = WhenAbsent::Omit}; }
};

}  // namespace tervik::json

namespace tervik::control {

namespace asio = boost::asio;

namespace {
template <class T>
std::string body_of(const T& record) {
  json::JsonWriter w(512);
  json::write_record(w, record);
  return w.take();
}
}  // namespace

ControlError json_failure(const json::JsonError& error) {
  return ControlError::with(ControlErrorKind::Json, error.to_string());
}

std::string session_request_body(const routing::SessionRequestV3& request) {
  return json::to_json(request, 512);
}
std::string renew_request_body(const RenewRequestV3& request) {
  return body_of(request);
}
std::string close_request_body(std::string_view session_id) {
  return body_of(CloseRequestV3{std::string(session_id)});
}
std::string measure_request_body(const MeasureRequestV3& request) {
  return body_of(request);
}

asio::awaitable<std::expected<SessionPlan, ControlError>> post_session(ControlPlaneClient& client,
                                                                       const routing::SessionRequestV3& request) {
  if (const auto refused = routing::validate_route_policy_request(request))
    co_return std::unexpected(ControlError::with(ControlErrorKind::Validation, std::string(*refused)));
  auto body =
      co_await client.send_control_request(HttpMethod::Post, kSessionPath, session_request_body(request), kCallBodyCap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto plan = read_session_plan(*body);
  if (!plan) co_return std::unexpected(json_failure(plan.error()));
  co_return std::move(*plan);
}

asio::awaitable<std::expected<SessionPlan, ControlError>> renew_session(ControlPlaneClient& client,
                                                                        const RenewRequestV3& request) {
  auto body =
      co_await client.send_control_request(HttpMethod::Post, kRenewPath, renew_request_body(request), kCallBodyCap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto plan = read_session_plan(*body);
  if (!plan) co_return std::unexpected(json_failure(plan.error()));
  if (plan->session_id != request.session_id)
    co_return std::unexpected(ControlError::of(ControlErrorKind::RenewalOfAnotherSession));
  co_return std::move(*plan);
}

asio::awaitable<std::expected<void, ControlError>> close_session(ControlPlaneClient& client, std::string session_id) {
  auto body =
      co_await client.send_control_request(HttpMethod::Post, kClosePath, close_request_body(session_id), kCallBodyCap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto ack = read_close_ack(*body); !ack) co_return std::unexpected(json_failure(ack.error()));
  co_return std::expected<void, ControlError>{};
}

asio::awaitable<std::expected<MeasureAckV3, ControlError>> post_measurement(ControlPlaneClient& client,
                                                                            const MeasureRequestV3& request) {
  auto body =
      co_await client.send_control_request(HttpMethod::Post, kMeasurePath, measure_request_body(request), kCallBodyCap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto ack = read_measure_ack(*body);
  if (!ack) co_return std::unexpected(json_failure(ack.error()));
  co_return std::move(*ack);
}

}  // namespace tervik::control
