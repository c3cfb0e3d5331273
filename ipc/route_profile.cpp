#include "ipc/route_profile.hpp"

#include "json/describe.hpp"
#include "json/enum_json.hpp"

namespace tervik::ipc {

std::string_view to_text(EffectiveRouteMode m) noexcept {
  return enum_text(m);
}

json::JsonStatus read_json(const json::JsonValue& v, EffectiveRouteMode& out) {
  return json::read_enum_text(v, out);
}

void write_json(json::JsonWriter& w, EffectiveRouteMode m) {
  json::write_enum_text(w, m);
}

bool operator==(const EffectiveRoute& a, const EffectiveRoute& b) {
  return a.mode == b.mode && a.relay_id == b.relay_id && a.region == b.region && a.pop == b.pop && a.reason == b.reason;
}

}  // namespace tervik::ipc

namespace tervik::json {

// The records are described next to their types; here only what differs from the default rules: members a
// sender may leave out, and absent or empty members the writer leaves out.
template <>
struct JsonRecord<ipc::PopDisplay> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct PopDisplay";
  static constexpr UnknownMembers unknown = UnknownMembers::Refuse;
  static constexpr MemberRule rule(std::string_view m) {
    return m == "ix_peering" ? MemberRule{.defaulted = true, .when_absent = WhenAbsent::Omit} : MemberRule{};
  }
};
template <>
struct JsonRecord<ipc::EffectiveRoute> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct EffectiveRoute";
  static constexpr MemberRule rule(std::string_view) { return {.when_absent = WhenAbsent::Omit}; }
};
template <>
struct JsonRecord<ipc::RelayRouteDiagnostic> : JsonRecordDefaults {
  // first_leg_ms and the other figures: a non-finite value is written as null and read back as absent.
  static constexpr std::string_view expecting = "struct RelayRouteDiagnostic";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "finalist", .when_absent = WhenAbsent::Omit};
  }
};
template <>
struct JsonRecord<ipc::V4RoutingTelemetry> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct V4RoutingTelemetry";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m != "routing_table_version", .when_absent = WhenAbsent::Omit};
  }
};
template <>
struct JsonRecord<ipc::RouteProfileDiagnostics> : JsonRecordDefaults {
  // A diagnostics record with nothing present is written as {}.
  static constexpr std::string_view expecting = "struct RouteProfileDiagnostics";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "relays", .when_absent = WhenAbsent::Omit};
  }
};
template <>
struct JsonRecord<ipc::RouteProfileSummary> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct RouteProfileSummary";
  static constexpr MemberRule rule(std::string_view m) {
    if (m == "diagnostics" || m == "effective") return {.when_absent = WhenAbsent::Omit};
    return {.defaulted = m == "exit_scope" || m == "dual_route" || m == "dual_route_mode" || m == "multi_internet" ||
                         m == "sticky_direct_flows"};
  }
};

}  // namespace tervik::json

namespace tervik::ipc {

TERVIK_JSON_RECORD(PopDisplay)
TERVIK_JSON_RECORD(EffectiveRoute)
TERVIK_JSON_RECORD(RelayRouteDiagnostic)
TERVIK_JSON_RECORD(V4RoutingTelemetry)
TERVIK_JSON_RECORD(RouteProfileDiagnostics)
TERVIK_JSON_RECORD(RouteProfileSummary)

// The summary's members stand beside the reply's "type"; unknown members are skipped, so `ignored` needs no rule.
json::JsonStatus read_route_profile_summary(const json::JsonValue& v, RouteProfileSummary& out,
                                            std::string_view /*ignored*/, std::size_t array_offset) {
  return json::read_record(v, out, array_offset);
}

void write_route_profile_members(json::JsonWriter& w, const RouteProfileSummary& v) {
  json::write_record_members(w, v);
}

}  // namespace tervik::ipc
