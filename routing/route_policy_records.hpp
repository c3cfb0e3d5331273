#pragma once
// Records the service sends to the route-policy API: the session request and a measurement round. The
// control-plane client writes them; the checks in route_policy.hpp run before they go out.
#include <array>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/enum_text.hpp"
#include "common/socket_address.hpp"
#include "domain/destination_class.hpp"

namespace tervik::routing {

/// Measured latency from this machine to one relay.
struct FirstLegSample {
  std::uint64_t observed_at_ms = 0;
  std::uint32_t relay_id = 0;
  std::uint32_t p50_us = 0;
  std::uint16_t samples = 0;
  friend bool operator==(const FirstLegSample&, const FirstLegSample&) = default;
};
// Written in this order, not the order held.
BOOST_DESCRIBE_STRUCT(FirstLegSample, (), (relay_id, p50_us, samples, observed_at_ms))

struct SessionRequestV3 {
  std::string profile_id;
  std::uint64_t profile_version = 0;
  std::optional<std::string> region;
  std::string network_context;
  std::string interface_id;
  std::vector<FirstLegSample> first_legs;
  std::vector<SocketAddress> destinations;
  std::optional<std::string> previous_session_id;
  std::vector<std::string> capabilities;
};
BOOST_DESCRIBE_STRUCT(SessionRequestV3, (),
                      (profile_id, profile_version, region, network_context, interface_id, first_legs, destinations,
                       previous_session_id, capabilities))

enum class ProbeMethod : std::uint8_t { udp_echo = 0, tcp_syn = 1, icmp_echo = 2 };
BOOST_DESCRIBE_ENUM(ProbeMethod, udp_echo, tcp_syn, icmp_echo)

enum class SampleStatus : std::uint8_t { ok = 0, timeout = 1, responder_unavailable = 2, rate_limited = 3 };
BOOST_DESCRIBE_ENUM(SampleStatus, ok, timeout, responder_unavailable, rate_limited)

/// One probe of a round.
struct ProbeSample {
  std::uint32_t offset_ms = 0;          // since the round start
  std::optional<std::uint32_t> rtt_us;  // present exactly when the probe was answered
  SampleStatus status = SampleStatus::ok;
  friend bool operator==(const ProbeSample&, const ProbeSample&) = default;
};
BOOST_DESCRIBE_STRUCT(ProbeSample, (), (offset_ms, rtt_us, status))

/// A relay's split of one measurement probe's round trip.
struct DecompositionSample {
  std::uint32_t offset_ms = 0;
  std::uint32_t relay_rx_to_tx_us = 0;
  std::uint32_t egress_rtt_us = 0;
};
BOOST_DESCRIBE_STRUCT(DecompositionSample, (), (offset_ms, relay_rx_to_tx_us, egress_rtt_us))

/// The direct path, or the path through one relay.
struct RoutePath {
  enum class Mode : std::uint8_t { direct, relay };
  Mode mode = Mode::direct;
  std::uint32_t relay_id = 0;  // meaningful for relay paths only

  [[nodiscard]] static constexpr RoutePath direct() noexcept { return {}; }
  [[nodiscard]] static constexpr RoutePath relay(std::uint32_t id) noexcept { return {Mode::relay, id}; }
  friend bool operator==(const RoutePath&, const RoutePath&) = default;
};

struct PathMeasurement {
  RoutePath path;
  std::vector<ProbeSample> samples;
  std::vector<DecompositionSample> decomposition;
  std::optional<std::string> rtt_hdr;
};
BOOST_DESCRIBE_STRUCT(PathMeasurement, (), (path, samples, decomposition, rtt_hdr))

/// One game destination seen in the round, by its /24.
struct DestinationSample {
  std::array<std::uint8_t, 3> prefix24{};
  domain::DestinationClass destination_class = domain::DestinationClass::unknown;
  std::uint64_t bytes = 0;
  std::uint16_t pps = 0;
  std::optional<std::uint32_t> rpp_p50_us;
  std::uint32_t egress_id = 0;
};
BOOST_DESCRIBE_STRUCT(DestinationSample, (), (prefix24, destination_class, bytes, pps, rpp_p50_us, egress_id))

struct ProductTelemetry {
  std::uint64_t overlay_bytes = 0;
  std::uint64_t direct_bytes = 0;
  std::map<std::string, std::uint64_t> failsafe_reasons;
  std::uint64_t flow_open_p50_us = 0;
  std::uint64_t flow_open_p95_us = 0;
  std::uint64_t ingress_switches = 0;
  std::uint64_t failovers = 0;
  std::uint64_t dual_route_saves = 0;
  float svc_cpu_p50_pct = 0;
  float svc_cpu_p95_pct = 0;
};
BOOST_DESCRIBE_STRUCT(ProductTelemetry, (),
                      (overlay_bytes, direct_bytes, failsafe_reasons, flow_open_p50_us, flow_open_p95_us,
                       ingress_switches, failovers, dual_route_saves, svc_cpu_p50_pct, svc_cpu_p95_pct))

/// One measurement round.
struct MeasurementBatchV3 {
  std::string round_id;
  ProbeMethod method = ProbeMethod::udp_echo;
  SocketAddress target;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::vector<PathMeasurement> paths;
  std::vector<DestinationSample> destinations;
  std::optional<ProductTelemetry> product_telemetry;
};
BOOST_DESCRIBE_STRUCT(MeasurementBatchV3, (),
                      (round_id, method, target, started_at_ms, ended_at_ms, paths, destinations, product_telemetry))

}  // namespace tervik::routing
