#include "routing/route_policy_json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tervik::routing {
namespace {

TEST(RoutePolicyJson, SessionRequestLeavesOutWhatIsAbsent) {
  SessionRequestV3 r;
  r.profile_id = "cs2";
  r.profile_version = 3;
  r.network_context = "home";
  r.interface_id = "eth0";
  EXPECT_EQ(
      json::to_json(r),
      R"({"profile_id":"cs2","profile_version":3,"network_context":"home","interface_id":"eth0","capabilities":[]})");

  r.region = "eu";
  r.first_legs = {FirstLegSample{1700000000000, 11, 900, 65535}};
  r.destinations = {SocketAddress::v4(203, 0, 113, 5, 27015), *parse_socket_address("[2001:db8::1]:9")};
  r.previous_session_id = "s-0";
  r.capabilities = {"route-policy-v3"};
  EXPECT_EQ(json::to_json(r),
            R"({"profile_id":"cs2","profile_version":3,"region":"eu","network_context":"home","interface_id":"eth0",)"
            R"("first_legs":[{"relay_id":11,"p50_us":900,"samples":65535,"observed_at_ms":1700000000000}],)"
            R"("destinations":["203.0.113.5:27015","[2001:db8::1]:9"],"previous_session_id":"s-0",)"
            R"("capabilities":["route-policy-v3"]})");
  // Texts: quotation mark, reverse solidus and controls escaped, other bytes as they are.
  r = SessionRequestV3{};
  r.profile_id = "a\"b\\c\x01\n\xC3\xA9";
  EXPECT_EQ(json::to_json(r).substr(0, 34), R"({"profile_id":"a\"b\\c\u0001\né",)");
}

TEST(RoutePolicyJson, MeasurementBatchForms) {
  MeasurementBatchV3 b;
  b.round_id = "r-1";
  b.method = ProbeMethod::icmp_echo;
  b.target = SocketAddress::v4(192, 0, 2, 1, 7);
  b.started_at_ms = 10;
  b.ended_at_ms = 20;
  EXPECT_EQ(json::to_json(b), R"({"round_id":"r-1","method":"icmp_echo","target":"192.0.2.1:7","started_at_ms":10,)"
                              R"("ended_at_ms":20,"paths":[]})");

  PathMeasurement direct;
  direct.samples = {ProbeSample{0, 1500, SampleStatus::ok}, ProbeSample{100, std::nullopt, SampleStatus::timeout}};
  PathMeasurement relay;
  relay.path = RoutePath::relay(7);
  relay.samples = {ProbeSample{5, std::nullopt, SampleStatus::responder_unavailable}};
  relay.decomposition = {DecompositionSample{5, 40, 900}};
  relay.rtt_hdr = "HISTFAAA";
  b.paths = {direct, relay};
  DestinationSample d;
  d.prefix24 = {10, 0, 5};
  d.destination_class = domain::DestinationClass::sdr_session;
  d.bytes = 1234;
  d.pps = 64;
  d.rpp_p50_us = 777;
  d.egress_id = 21;
  b.destinations = {d};
  ProductTelemetry t;
  t.overlay_bytes = 1;
  t.direct_bytes = 2;
  t.failsafe_reasons = {{"b", 2}, {"a", 1}};
  t.flow_open_p50_us = 3;
  t.flow_open_p95_us = 4;
  t.ingress_switches = 5;
  t.failovers = 6;
  t.dual_route_saves = 7;
  t.svc_cpu_p50_pct = 12.5f;
  t.svc_cpu_p95_pct = 3.0f;
  b.product_telemetry = t;
  EXPECT_EQ(
      json::to_json(b),
      R"({"round_id":"r-1","method":"icmp_echo","target":"192.0.2.1:7","started_at_ms":10,"ended_at_ms":20,)"
      R"("paths":[{"path":{"mode":"direct"},"samples":[{"offset_ms":0,"rtt_us":1500,"status":"ok"},)"
      R"({"offset_ms":100,"status":"timeout"}]},{"path":{"mode":"relay","relay_id":7},)"
      R"("samples":[{"offset_ms":5,"status":"responder_unavailable"}],)"
      R"("decomposition":[{"offset_ms":5,"relay_rx_to_tx_us":40,"egress_rtt_us":900}],"rtt_hdr":"HISTFAAA"}],)"
      R"("destinations":[{"prefix24":[10,0,5],"class":"sdr_session","bytes":1234,"pps":64,"rpp_p50_us":777,)"
      R"("egress_id":21}],"product_telemetry":{"overlay_bytes":1,"direct_bytes":2,"failsafe_reasons":{"a":1,"b":2},)"
      R"("flow_open_p50_us":3,"flow_open_p95_us":4,"ingress_switches":5,"failovers":6,"dual_route_saves":7,)"
      R"("svc_cpu_p50_pct":12.5,"svc_cpu_p95_pct":3.0}})");

  t.failsafe_reasons.clear();
  t.svc_cpu_p50_pct = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(json::to_json(t), R"({"overlay_bytes":1,"direct_bytes":2,"flow_open_p50_us":3,"flow_open_p95_us":4,)"
                              R"("ingress_switches":5,"failovers":6,"dual_route_saves":7,"svc_cpu_p50_pct":null,)"
                              R"("svc_cpu_p95_pct":3.0})");
}

TEST(RoutePolicyJson, RoutePathReading) {
  struct Row {
    const char* text;
    std::optional<RoutePath> path;
    const char* error;
  };
  const Row rows[] = {
      {R"({"mode":"relay","relay_id":7})", RoutePath::relay(7), nullptr},
      {R"({"relay_id":7,"mode":"relay"})", RoutePath::relay(7), nullptr},
      {R"({"mode":"direct","relay_id":7,"x":[1]})", RoutePath::direct(), nullptr},
      {R"(["relay",9])", RoutePath::relay(9), nullptr},
      {R"({"mode":"relay","relay_id":7,"x":1})", std::nullopt, "unknown field `x`, expected `relay_id`"},
      {R"({"mode":"relay"})", std::nullopt, "missing field `relay_id`"},
      {R"({"mode":"bus"})", std::nullopt, "unknown variant `bus`, expected one of `direct`, `relay`"},
      {R"({"relay_id":7})", std::nullopt, "missing field `mode`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = json::decode_json<RoutePath>(row.text);
    if (row.path) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *row.path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, row.error);
    }
  }
}

}  // namespace
}  // namespace tervik::routing
