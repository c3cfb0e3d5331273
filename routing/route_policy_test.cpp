#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "routing/ipv4.hpp"
#include "routing/route_policy.hpp"

namespace tervik::routing {
namespace {

SessionRequestV3 good_request() {
  SessionRequestV3 r;
  r.profile_id = "cs2";
  r.profile_version = 3;
  r.network_context = "wifi";
  r.interface_id = "eth0";
  r.capabilities = {"route-policy-v3"};
  return r;
}

SocketAddress v4(std::uint32_t address, std::uint16_t port) {
  return SocketAddress::v4(static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                           static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), port);
}
SocketAddress v6(std::uint16_t port) {
  SocketAddress a;
  a.family = SocketAddress::Family::v6;
  a.ip[15] = 1;
  a.port = port;
  return a;
}

TEST(RoutePolicyRequest, ChecksInOrder) {
  struct Row {
    const char* why;
    void (*change)(SessionRequestV3&);
    const char* error;  // nullptr when valid
  };
  const Row rows[] = {
      {"minimal", [](SessionRequestV3&) {}, nullptr},
      {"no capability, other faults too",
       [](SessionRequestV3& r) {
         r.capabilities = {"Route-Policy-V3"};
         r.profile_id.clear();
       },
       "client does not speak route-policy-v3"},
      {"empty capabilities", [](SessionRequestV3& r) { r.capabilities.clear(); },
       "client does not speak route-policy-v3"},
      {"profile 128 bytes", [](SessionRequestV3& r) { r.profile_id = std::string(128, 'p'); }, nullptr},
      {"profile 129 bytes", [](SessionRequestV3& r) { r.profile_id = std::string(129, 'p'); }, "invalid identifiers"},
      {"empty interface", [](SessionRequestV3& r) { r.interface_id.clear(); }, "invalid identifiers"},
      {"tab in context", [](SessionRequestV3& r) { r.network_context = "a\tb"; }, "invalid identifiers"},
      {"U+0085 in context", [](SessionRequestV3& r) { r.network_context = "a\xC2\x85"; }, "invalid identifiers"},
      {"DEL in context", [](SessionRequestV3& r) { r.network_context = "a\x7F"; }, "invalid identifiers"},
      {"U+00A0 allowed",
       [](SessionRequestV3& r) {
         r.network_context =
             "a\xC2\xA0"
             "b";
       },
       nullptr},
      {"broken UTF-8", [](SessionRequestV3& r) { r.network_context = "a\xC2"; }, "invalid identifiers"},
      {"empty region", [](SessionRequestV3& r) { r.region = ""; }, "invalid identifiers"},
      {"region present", [](SessionRequestV3& r) { r.region = "BR"; }, nullptr},
      {"empty previous session", [](SessionRequestV3& r) { r.previous_session_id = ""; }, "invalid identifiers"},
      {"16 capabilities",
       [](SessionRequestV3& r) {
         for (int i = 0; i < 15; ++i) r.capabilities.push_back("cap" + std::to_string(i));
       },
       nullptr},
      {"17 capabilities",
       [](SessionRequestV3& r) {
         for (int i = 0; i < 16; ++i) r.capabilities.push_back("cap" + std::to_string(i));
       },
       "invalid identifiers"},
      {"bad capability", [](SessionRequestV3& r) { r.capabilities.push_back(""); }, "invalid identifiers"},
      {"16 legs 32 destinations",
       [](SessionRequestV3& r) {
         r.first_legs.resize(16);
         r.destinations.assign(32, v4(ipv4(8, 8, 8, 8), 27015));
       },
       nullptr},
      {"17 legs", [](SessionRequestV3& r) { r.first_legs.resize(17); }, "too many entries"},
      {"33 destinations, one bad", [](SessionRequestV3& r) { r.destinations.assign(33, v4(ipv4(8, 8, 8, 8), 0)); },
       "too many entries"},
      {"port 0", [](SessionRequestV3& r) { r.destinations = {v4(ipv4(8, 8, 8, 8), 0)}; }, "invalid destination"},
      {"IPv6", [](SessionRequestV3& r) { r.destinations = {v6(443)}; }, "invalid destination"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto r = good_request();
    row.change(r);
    const auto got = validate_route_policy_request(r);
    if (row.error == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, row.error);
    }
  }
}

MeasurementBatchV3 good_batch() {
  MeasurementBatchV3 b;
  b.round_id = "r1";
  b.started_at_ms = 1000;
  b.ended_at_ms = 31000;
  PathMeasurement relay;
  relay.path = RoutePath::relay(7);
  relay.samples = {{0, 10u, SampleStatus::ok}, {10, 12u, SampleStatus::ok}, {20, 11u, SampleStatus::ok}};
  relay.decomposition.resize(3);
  b.paths.push_back(relay);
  return b;
}

PathMeasurement direct_path() {
  PathMeasurement p;
  p.path = RoutePath::direct();
  return p;
}

TEST(MeasurementBatch, VerdictsInOrder) {
  struct Row {
    const char* why;
    void (*change)(MeasurementBatchV3&);
    std::uint8_t verdict;
  };
  const Row rows[] = {
      {"good", [](MeasurementBatchV3&) {}, kBatchValid},
      {"empty round id", [](MeasurementBatchV3& b) { b.round_id.clear(); }, kBatchInvalid},
      {"round id 129", [](MeasurementBatchV3& b) { b.round_id = std::string(129, 'r'); }, kBatchInvalid},
      {"no paths", [](MeasurementBatchV3& b) { b.paths.clear(); }, kBatchInvalid},
      {"9 paths",
       [](MeasurementBatchV3& b) {
         for (std::uint32_t i = 0; i < 8; ++i) {
           PathMeasurement p;
           p.path = RoutePath::relay(100 + i);
           b.paths.push_back(p);
         }
       },
       kBatchValid},
      {"10 paths",
       [](MeasurementBatchV3& b) {
         for (std::uint32_t i = 0; i < 9; ++i) {
           PathMeasurement p;
           p.path = RoutePath::relay(100 + i);
           b.paths.push_back(p);
         }
       },
       kBatchInvalid},
      {"33 destinations",
       [](MeasurementBatchV3& b) {
         b.destinations.resize(33, {{8, 8, 8}});
       },
       kBatchInvalid},
      {"32 destinations",
       [](MeasurementBatchV3& b) {
         b.destinations.resize(32, {{8, 8, 8}});
       },
       kBatchValid},
      {"ended before start", [](MeasurementBatchV3& b) { b.ended_at_ms = 999; }, kBatchInvalid},
      {"private 10.1.2",
       [](MeasurementBatchV3& b) {
         b.destinations = {{{10, 1, 2}}};
       },
       kBatchInvalid},
      {"shared 100.127.0",
       [](MeasurementBatchV3& b) {
         b.destinations = {{{100, 127, 0}}};
       },
       kBatchInvalid},
      {"doc 192.0.2",
       [](MeasurementBatchV3& b) {
         b.destinations = {{{192, 0, 2}}};
       },
       kBatchInvalid},
      {"multicast 224.0.0",
       [](MeasurementBatchV3& b) {
         b.destinations = {{{224, 0, 0}}};
       },
       kBatchInvalid},
      {"public 100.128.0",
       [](MeasurementBatchV3& b) {
         b.destinations = {{{100, 128, 0}}};
       },
       kBatchValid},
      {"relay 7 twice, second over its limits",
       [](MeasurementBatchV3& b) {
         PathMeasurement p;
         p.path = RoutePath::relay(7);
         p.samples.resize(300);
         b.paths.push_back(p);
       },
       kBatchDuplicatePath},
      {"relay 7 and 8",
       [](MeasurementBatchV3& b) {
         PathMeasurement p;
         p.path = RoutePath::relay(8);
         b.paths.push_back(p);
       },
       kBatchValid},
      {"two direct",
       [](MeasurementBatchV3& b) {
         b.paths.push_back(direct_path());
         b.paths.push_back(direct_path());
       },
       kBatchDuplicatePath},
      {"257 samples",
       [](MeasurementBatchV3& b) {
         b.paths[0].samples.resize(257, {0, std::nullopt, SampleStatus::timeout});
       },
       kBatchInvalid},
      {"offset one over span", [](MeasurementBatchV3& b) { b.paths[0].samples[2].offset_ms = 30001; }, kBatchInvalid},
      {"offset equal to span", [](MeasurementBatchV3& b) { b.paths[0].samples[2].offset_ms = 30000; }, kBatchValid},
      {"zero span all offsets 0",
       [](MeasurementBatchV3& b) {
         b.ended_at_ms = b.started_at_ms;
         for (auto& s : b.paths[0].samples) s.offset_ms = 0;
       },
       kBatchValid},
      {"4 decompositions for 3 RTTs", [](MeasurementBatchV3& b) { b.paths[0].decomposition.resize(4); }, kBatchInvalid},
      {"direct with decomposition",
       [](MeasurementBatchV3& b) {
         auto p = direct_path();
         p.samples = {{0, 5u, SampleStatus::ok}};
         p.decomposition.resize(1);
         b.paths.push_back(p);
       },
       kBatchInvalid},
      {"rtt_hdr 16384", [](MeasurementBatchV3& b) { b.paths[0].rtt_hdr = std::string(16384, 'h'); }, kBatchValid},
      {"rtt_hdr 16385", [](MeasurementBatchV3& b) { b.paths[0].rtt_hdr = std::string(16385, 'h'); }, kBatchInvalid},
      {"bad telemetry",
       [](MeasurementBatchV3& b) {
         b.product_telemetry = ProductTelemetry{};
         b.product_telemetry->svc_cpu_p50_pct = NAN;
       },
       kBatchInvalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto b = good_batch();
    row.change(b);
    EXPECT_EQ(validate_measurement_batch(b), row.verdict);
  }
}

TEST(MeasurementBatch, ProductTelemetry) {
  ProductTelemetry t;
  t.failsafe_reasons = {{"control_unavailable", 2}, {"A-Z_09", 1}};
  t.svc_cpu_p95_pct = 100.0f;
  EXPECT_EQ(validate_product_telemetry(t), kBatchValid);

  auto dotted = t;
  dotted.failsafe_reasons["a.b"] = 1;
  EXPECT_EQ(validate_product_telemetry(dotted), kBatchInvalid);
  auto long_key = t;
  long_key.failsafe_reasons[std::string(65, 'k')] = 1;
  EXPECT_EQ(validate_product_telemetry(long_key), kBatchInvalid);
  auto key64 = t;
  key64.failsafe_reasons[std::string(64, 'k')] = 1;
  EXPECT_EQ(validate_product_telemetry(key64), kBatchValid);
  auto many = t;
  for (int i = 0; i < 15; ++i) many.failsafe_reasons["r" + std::to_string(i)] = 1;
  EXPECT_EQ(validate_product_telemetry(many), kBatchInvalid);  // 17 reasons
  for (const float bad :
       {100.5f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto c = t;
    c.svc_cpu_p95_pct = bad;
    EXPECT_EQ(validate_product_telemetry(c), kBatchInvalid) << bad;
  }
}

}  // namespace
}  // namespace tervik::routing
