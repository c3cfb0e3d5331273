#pragma once
// The JSON forms of the route-policy records: what the control-plane client writes (compact, members in their
// fixed order, absent optional members and empty optional lists left out) and the path record it reads back.
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "routing/route_policy_records.hpp"

namespace tervik::routing {

/// The names: "udp_echo", "tcp_syn", "icmp_echo"; "ok", "timeout", "responder_unavailable", "rate_limited".
void write_json(json::JsonWriter& w, ProbeMethod v);
void write_json(json::JsonWriter& w, SampleStatus v);
[[nodiscard]] std::string_view probe_method_text(ProbeMethod v) noexcept;

/// {"mode":"direct"} or {"mode":"relay","relay_id":N}.
void write_json(json::JsonWriter& w, const RoutePath& v);
/// A path tagged by "mode" (anywhere among the members; also the array form ["relay", id]). "direct" ignores other
/// members; "relay" needs relay_id and refuses any other member. Errors: "missing field `mode`", "duplicate field
/// `mode`", "unknown variant `x`, expected one of `direct`, `relay`", "missing field `relay_id`", "unknown field
/// `x`, expected `relay_id`", the value errors.
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, RoutePath& out);

void write_json(json::JsonWriter& w, const FirstLegSample& v);
/// profile_id, profile_version, region (when present), network_context, interface_id, first_legs and destinations
/// (when not empty), previous_session_id (when present), capabilities (always).
void write_json(json::JsonWriter& w, const SessionRequestV3& v);
/// offset_ms, rtt_us (when the probe was answered), status.
void write_json(json::JsonWriter& w, const ProbeSample& v);
void write_json(json::JsonWriter& w, const DecompositionSample& v);
/// path, samples (always), decomposition (when not empty), rtt_hdr (when present).
void write_json(json::JsonWriter& w, const PathMeasurement& v);
/// prefix24 as three numbers, class, bytes, pps, rpp_p50_us (when present), egress_id.
void write_json(json::JsonWriter& w, const DestinationSample& v);
/// failsafe_reasons only when it has an entry (in key order); the CPU percentiles in the 32-bit float form.
void write_json(json::JsonWriter& w, const ProductTelemetry& v);
/// paths always, destinations when not empty, product_telemetry when present.
void write_json(json::JsonWriter& w, const MeasurementBatchV3& v);

}  // namespace tervik::routing

// A domain enum's JSON form lives with the JSON writers, where lookup by argument finds it: neither argument
// belongs to routing.
namespace tervik::json {

/// "sdr_ping", "sdr_session", "community", "unknown".
void write_json(JsonWriter& w, domain::DestinationClass v);

}  // namespace tervik::json
