#include "control/calls.hpp"

#include <gtest/gtest.h>

#include "control/test_support.hpp"

namespace tervik::control {
namespace {

const std::string kPlanBody =
    R"({"session_id":"s-1","policy_version":4,"inventory_generation":2,"reason":"best_relay_estimated",)"
    R"("primary":{"role":"primary","ingress":{"relay_id":11,"endpoint":"198.51.100.7:443",)"
    R"("transport":"quic_datagram_v2","node_identity":"pin"},"egress_relay_id":21,"grant":"g"},)"
    R"("session_token":"tok-1","issued_at_ms":1000,"valid_until_ms":61000})";

routing::SessionRequestV3 session_request() {
  routing::SessionRequestV3 r;
  r.profile_id = "cs2";
  r.profile_version = 3;
  r.network_context = "home";
  r.interface_id = "eth0";
  r.first_legs = {routing::FirstLegSample{1700000000000, 11, 900, 12}};
  r.destinations = {SocketAddress::v4(203, 0, 113, 5, 27015)};
  r.capabilities = {"route-policy-v3"};
  return r;
}

TEST(SessionCalls, PostSessionSendsTheRequestAndDecodesThePlan) {
  ControlPlaneRig rig;
  rig.plane.script_json("/v3/routing/session", kPlanBody);
  const auto plan = rig.run(post_session(rig.client(), session_request()));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->session_id, "s-1");
  EXPECT_EQ(plan->reason, SelectionReason::best_relay_estimated);
  ASSERT_TRUE(plan->primary);
  EXPECT_EQ(plan->primary->ingress.relay_id, 11u);
  EXPECT_EQ(plan->session_token, "tok-1");

  const auto seen = rig.plane.requests_to("/v3/routing/session");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"profile_id":"cs2","profile_version":3,"network_context":"home","interface_id":"eth0",)"
                          R"("first_legs":[{"relay_id":11,"p50_us":900,"samples":12,"observed_at_ms":1700000000000}],)"
                          R"("destinations":["203.0.113.5:27015"],"capabilities":["route-policy-v3"]})");
}

TEST(SessionCalls, PostSessionRefusesLocallyAndReportsBadPlans) {
  ControlPlaneRig rig;
  auto no_capability = session_request();
  no_capability.capabilities.clear();
  const auto refused = rig.run(post_session(rig.client(), no_capability));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "client does not speak route-policy-v3");
  EXPECT_EQ(rig.plane.connections(), 0u);

  rig.plane.script_json("/v3/routing/session", kPlanBody + "x");
  const auto trailing = rig.run(post_session(rig.client(), session_request()));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, ControlErrorKind::Json);
  EXPECT_EQ(trailing.error().text().rfind("trailing characters at line 1 column ", 0), 0u) << trailing.error().text();

  rig.plane.script_json("/v3/routing/session", "");
  EXPECT_EQ(rig.run(post_session(rig.client(), session_request())).error().text(),
            "EOF while parsing a value at line 1 column 0");
}

TEST(SessionCalls, RenewWritesItsOwnOrderAndChecksTheSession) {
  ControlPlaneRig rig;
  rig.plane.script_json("/v3/routing/renew", kPlanBody);
  RenewRequestV3 only_id{"s-1", {}, {}, std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(rig.run(renew_session(rig.client(), only_id)));
  RenewRequestV3 full{
      "s-1", {SocketAddress::v4(203, 0, 113, 5, 0)}, {routing::FirstLegSample{5, 11, 900, 65535}}, 11, 21, "tok-1"};
  ASSERT_TRUE(rig.run(renew_session(rig.client(), full)));
  const auto seen = rig.plane.requests_to("/v3/routing/renew");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"session_id":"s-1"})");
  EXPECT_EQ(seen[1].body, R"({"session_id":"s-1","destinations":["203.0.113.5:0"],)"
                          R"("first_legs":[{"relay_id":11,"p50_us":900,"samples":65535,"observed_at_ms":5}],)"
                          R"("active_primary_relay_id":11,"active_egress_relay_id":21,"session_token":"tok-1"})");

  RenewRequestV3 other{"s-2", {}, {}, std::nullopt, std::nullopt, std::nullopt};
  const auto wrong = rig.run(renew_session(rig.client(), other));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "renewal of another session");
}

TEST(SessionCalls, CloseAcceptsExactlyTheSessionId) {
  ControlPlaneRig rig;
  struct Row {
    const char* reply;
    const char* error;  // nullptr: success
  };
  const Row rows[] = {
      {R"({"session_id":"any other value"})", nullptr},
      {R"({"session_id":"s","x":1})", "unknown field `x`, expected `session_id` at line 1 column 21"},
      {R"({"session_id":"s","session_id":"s"})", "duplicate field `session_id` at line 1 column 30"},
      {"{}", "missing field `session_id` at line 1 column 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    rig.plane.script_json("/v3/routing/close", row.reply);
    const auto r = rig.run(close_session(rig.client(), "s-1"));
    if (row.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), row.error);
    }
  }
  const auto seen = rig.plane.requests_to("/v3/routing/close");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].body, R"({"session_id":"s-1"})");
}

TEST(MeasurementUpload, PostsTheRoundAndReturnsTheAckUnchecked) {
  ControlPlaneRig rig;
  rig.plane.script_json("/v3/routing/measure",
                        R"({"round_id":"other-round","target_rate_limited":true,"scores":[{"path":{"mode":"relay",)"
                        R"("relay_id":7},"score_ms":12.5},{"path":{"mode":"direct"}}],"session_token":"tok-2"})");
  MeasureRequestV3 request;
  request.session_id = "s-1";
  request.batch.round_id = "r-1";
  request.batch.method = routing::ProbeMethod::udp_echo;
  request.batch.target = SocketAddress::v4(192, 0, 2, 1, 7);
  request.batch.started_at_ms = 1;
  request.batch.ended_at_ms = 2;
  const auto ack = rig.run(post_measurement(rig.client(), request));
  ASSERT_TRUE(ack) << ack.error().text();
  EXPECT_EQ(ack->round_id, "other-round");  // compared by the caller, not here
  EXPECT_TRUE(ack->target_rate_limited);
  ASSERT_EQ(ack->scores.size(), 2u);
  EXPECT_EQ(ack->scores[0], (PathScore{routing::RoutePath::relay(7), 12.5}));
  EXPECT_EQ(ack->scores[1], (PathScore{routing::RoutePath::direct(), std::nullopt}));
  EXPECT_EQ(ack->session_token, "tok-2");

  request.session_token = "tok-1";
  ASSERT_TRUE(rig.run(post_measurement(rig.client(), request)));
  const auto seen = rig.plane.requests_to("/v3/routing/measure");
  ASSERT_EQ(seen.size(), 2u);
  const std::string batch = R"({"round_id":"r-1","method":"udp_echo","target":"192.0.2.1:7","started_at_ms":1,)"
                            R"("ended_at_ms":2,"paths":[]})";
  EXPECT_EQ(seen[0].body, R"({"session_id":"s-1","batch":)" + batch + "}");
  EXPECT_EQ(seen[1].body, R"({"session_id":"s-1","batch":)" + batch + R"(,"session_token":"tok-1"})");

  // A batch too large for the cap is refused before anything is sent.
  request.batch.round_id.assign(kCallBodyCap, 'r');
  const auto too_large = rig.run(post_measurement(rig.client(), request));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "control request too large");
  EXPECT_EQ(rig.plane.requests_to("/v3/routing/measure").size(), 2u);
}

}  // namespace
}  // namespace tervik::control
