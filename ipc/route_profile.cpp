#include "ipc/route_profile.hpp"

#include "json/describe.hpp"
#include "json/enum_json.hpp"

namespace tervik {

std::string_view to_text(EffectiveRouteMode m) noexcept {
  return enum_text(m);
}

JsonStatus read_json(const JsonValue& v, EffectiveRouteMode& out) {
  return read_enum_text(v, out);
}

void write_json(JsonWriter& w, EffectiveRouteMode m) {
  write_enum_text(w, m);
}

bool operator==(const EffectiveRoute& a, const EffectiveRoute& b) {
  return a.mode == b.mode && a.relay_id == b.relay_id && a.region == b.region && a.pop == b.pop && a.reason == b.reason;
}

// The records are described next to their types; here only what differs from the default rules: members a
// sender may leave out, and absent or empty members the writer leaves out.
template <>
struct JsonRecord<PopDisplay> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct PopDisplay";
  static constexpr UnknownMembers unknown = UnknownMembers::Refuse;
  static constexpr MemberRule rule(std::string_view m) {
    return m == "ix_peering" ? MemberRule{.defaulted = true, .when_absent = WhenAbsent::Omit} : MemberRule{};
  }
};
template <>
struct JsonRecord<EffectiveRoute> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct EffectiveRoute";
  static constexpr MemberRule rule(std::string_view) { return {.when_absent = WhenAbsent::Omit}; }
};
template <>
struct JsonRecord<RelayRouteDiagnostic> : JsonRecordDefaults {
  // first_leg_ms and the other figures: a non-finite value is written as null and read back as absent.
  static constexpr std::string_view expecting = "struct RelayRouteDiagnostic";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "finalist", .when_absent = WhenAbsent::Omit};
  }
};
template <>
struct JsonRecord<V4RoutingTelemetry> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct V4RoutingTelemetry";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m != "routing_table_version", .when_absent = WhenAbsent::Omit};
  }
};
template <>
struct JsonRecord<RouteProfileDiagnostics> : JsonRecordDefaults {
  // A diagnostics record with nothing present is written as {}.
  static constexpr std::string_view expecting = "struct RouteProfileDiagnostics";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "relays", .when_absent = WhenAbsent::Omit};
  }
};
template <>
struct JsonRecord<RouteProfileSummary> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct RouteProfileSummary";
  static constexpr MemberRule rule(std::string_view m) {
    if (m == "diagnostics" || m == "effective") return {.when_absent = WhenAbsent::Omit};
    return {.defaulted = m == "exit_scope" || m == "dual_route" || m == "dual_route_mode" || m == "multi_internet" ||
                         m == "sticky_direct_flows"};
  }
};

TERVIK_JSON_RECORD(PopDisplay)
TERVIK_JSON_RECORD(EffectiveRoute)
TERVIK_JSON_RECORD(RelayRouteDiagnostic)
TERVIK_JSON_RECORD(V4RoutingTelemetry)
TERVIK_JSON_RECORD(RouteProfileDiagnostics)
TERVIK_JSON_RECORD(RouteProfileSummary)

// The summary's members stand beside the reply's "type"; unknown members are skipped, so `ignored` needs no rule.
JsonStatus read_route_profile_summary(const JsonValue& v, RouteProfileSummary& out, std::string_view /*ignored*/,
                                      std::size_t array_offset) {
  return read_record(v, out, array_offset);
}

void write_route_profile_members(JsonWriter& w, const RouteProfileSummary& v) {
  write_record_members(w, v);
}

}  // namespace tervik
