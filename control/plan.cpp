#include "control/plan.hpp"

#include "ipc/values.hpp"  // socket addresses: "invalid socket address syntax"
#include "json/describe.hpp"
#include "json/enum_json.hpp"
#include "json/reader.hpp"

namespace tervik::control {

json::JsonStatus read_json(const json::JsonValue& v, ProbeTicket& out);
json::JsonStatus read_json(const json::JsonValue& v, Candidate& out);
json::JsonStatus read_json(const json::JsonValue& v, PathPlan& out);
json::JsonStatus read_json(const json::JsonValue& v, ProbeTargetV3& out);
json::JsonStatus read_json(const json::JsonValue& v, RoutingTableRef& out);
json::JsonStatus read_json(const json::JsonValue& v, SessionPlan& out);
json::JsonStatus read_json(const json::JsonValue& v, SelectionReason& out);
json::JsonStatus read_json(const json::JsonValue& v, PathRole& out);
json::JsonStatus read_json(const json::JsonValue& v, ProbeScope& out);
json::JsonStatus read_json(const json::JsonValue& v, RelayTransport& out);

namespace {

// The plan is read as if in one pass over its text: an element past a record's end is "trailing characters" and an
// enumeration that is not a string is "expected value" (JsonSource::Text).
struct PlanRecord : json::JsonStrictRecordDefaults {
  static constexpr json::JsonSource source = json::JsonSource::Text;
};

json::JsonStatus read_probe_method(const json::JsonValue& v, routing::ProbeMethod& out) {
  return json::read_enum_text(v, out, json::JsonSource::Text);
}

json::JsonStatus read_egress_options(const json::JsonValue& v, std::vector<EgressOption>& out) {
  if (v.kind() != json::JsonKind::Array) return std::unexpected(json::json_invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    EgressOption option{};
    if (auto r = json::read_tuple2(item, option, json::JsonSource::Text); !r) return r;
    out.push_back(option);
  }
  return {};
}

struct PlanPopDisplay : PlanRecord {
  static constexpr std::string_view expecting = "struct PopDisplay";
  static constexpr json::MemberRule rule(std::string_view m) { return {.defaulted = m == "ix_peering"}; }
};

json::JsonStatus read_pop_display(const json::JsonValue& v, ipc::PopDisplay& out) {
  return json::read_record_as<PlanPopDisplay>(v, out);
}

}  // namespace

json::JsonStatus read_json(const json::JsonValue& v, SelectionReason& out) {
  return json::read_enum_text(v, out, json::JsonSource::Text);
}
json::JsonStatus read_json(const json::JsonValue& v, PathRole& out) {
  return json::read_enum_text(v, out, json::JsonSource::Text);
}
json::JsonStatus read_json(const json::JsonValue& v, ProbeScope& out) {
  return json::read_enum_text(v, out, json::JsonSource::Text);
}
json::JsonStatus read_json(const json::JsonValue& v, RelayTransport& out) {
  return json::read_enum_text(v, out, json::JsonSource::Text);
}

}  // namespace tervik::control

namespace tervik::json {

template <>
struct JsonRecord<control::ProbeTicket> : control::PlanRecord {
  static constexpr std::string_view expecting = "struct ProbeTicket";
  static constexpr UnknownMembers unknown = UnknownMembers::Skip;
};
template <>
struct JsonRecord<control::Candidate> : control::PlanRecord {
  static constexpr std::string_view expecting = "struct Candidate";
  static constexpr UnknownMembers unknown = UnknownMembers::Skip;
  // The array form must reach probe_ticket; the later members may be left off.
  static constexpr MemberRule rule(std::string_view m) { return {.required_in_array = m == "probe_ticket"}; }
  static constexpr std::tuple codecs{member_codec<&control::Candidate::display>(&control::read_pop_display)};
};
template <>
struct JsonRecord<control::PathPlan> : control::PlanRecord {
  static constexpr std::string_view expecting = "struct PathPlan";
  static constexpr MemberRule rule(std::string_view m) { return {.defaulted = m == "egress_options"}; }
  static constexpr std::tuple codecs{member_codec<&control::PathPlan::egress_options>(&control::read_egress_options)};
};
template <>
struct JsonRecord<control::ProbeTargetV3> : control::PlanRecord {
  static constexpr std::string_view expecting = "struct ProbeTargetV3";
  static constexpr std::tuple codecs{member_codec<&control::ProbeTargetV3::method>(&control::read_probe_method)};
};
template <>
struct JsonRecord<control::RoutingTableRef> : control::PlanRecord {
  static constexpr std::string_view expecting = "struct RoutingTableRef";
};
template <>
struct JsonRecord<control::SessionPlan> : control::PlanRecord {
  static constexpr std::string_view expecting = "struct SessionPlan";
  static constexpr MemberRule rule(std::string_view m) { return {.defaulted = m == "explore" || m == "probe_targets"}; }
};

}  // namespace tervik::json

namespace tervik::control {

TERVIK_JSON_READ_RECORD(ProbeTicket)
TERVIK_JSON_READ_RECORD(Candidate)
TERVIK_JSON_READ_RECORD(PathPlan)
TERVIK_JSON_READ_RECORD(ProbeTargetV3)
TERVIK_JSON_READ_RECORD(RoutingTableRef)
TERVIK_JSON_READ_RECORD(SessionPlan)

std::expected<SessionPlan, json::JsonError> read_session_plan(std::string_view body) {
  return json::decode_json<SessionPlan>(body);
}

}  // namespace tervik::control
