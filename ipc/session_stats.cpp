#include "ipc/session_stats.hpp"

#include "ipc/debug_record.hpp"
#include "ipc/values.hpp"
#include "json/describe.hpp"
#include "json/enum_json.hpp"

namespace tervik::ipc {

std::string_view to_text(SessionState v) noexcept {
  return enum_text(v);
}

json::JsonStatus read_json(const json::JsonValue& v, SessionState& out) {
  return json::read_enum_text(v, out);
}
void write_json(json::JsonWriter& w, SessionState v) {
  json::write_enum_text(w, v);
}

void debug_print(DebugFmt& f, SessionState v) {
  f.out() += enum_identifier(v);
}
void debug_print(DebugFmt& f, MultipathMode v) {
  f.out() += enum_identifier(v);
}
void debug_print(DebugFmt& f, MultipathPolicy v) {
  f.out() += enum_identifier(v);
}
void debug_print(DebugFmt& f, InhibitReason v) {
  f.out() += enum_identifier(v);
}
void debug_print(DebugFmt& f, PathState v) {
  f.out() += enum_identifier(v);
}

}  // namespace tervik::ipc

namespace tervik::json {

JsonStatus read_json(const JsonValue& v, domain::MultipathMode& out) {
  return read_enum_text(v, out);
}
JsonStatus read_json(const JsonValue& v, domain::MultipathPolicy& out) {
  return read_enum_text(v, out);
}
JsonStatus read_json(const JsonValue& v, domain::InhibitReason& out) {
  return read_enum_text(v, out);
}
JsonStatus read_json(const JsonValue& v, domain::PathState& out) {
  return read_enum_text(v, out);
}

void write_json(JsonWriter& w, domain::MultipathMode v) {
  write_enum_text(w, v);
}
void write_json(JsonWriter& w, domain::MultipathPolicy v) {
  write_enum_text(w, v);
}
void write_json(JsonWriter& w, domain::InhibitReason v) {
  write_enum_text(w, v);
}
void write_json(JsonWriter& w, domain::PathState v) {
  write_enum_text(w, v);
}

// The records are described next to their types; here only what differs from the default rules.
template <>
struct JsonRecord<domain::PathStatsSnapshot> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct PathStatsSnapshot";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "interface_name" || m == "medium" || m == "is_physical_up"};
  }
};
template <>
struct JsonRecord<domain::MultipathSnapshot> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct MultipathSnapshot";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "policy", .when_absent = m == "inhibit_reason" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
};
template <>
struct JsonRecord<ipc::StatsSnapshot> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct StatsSnapshot";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "rx_duplicates" || m == "tx_redundant_copies",
            .when_absent = m == "multipath" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
};
template <>
struct JsonRecord<ipc::SessionStatus> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct SessionStatus";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "transport",
            .when_absent = m == "secondary_relay_addr" || m == "rehandshakes" || m == "end_reason" ? WhenAbsent::Omit
                                                                                                   : WhenAbsent::Null};
  }
  static constexpr std::tuple codecs{
      member_codec<&ipc::SessionStatus::connection_id>(&ipc::read_connection_id, &ipc::write_connection_id)};
};

TERVIK_JSON_RECORD(domain::PathStatsSnapshot)
TERVIK_JSON_RECORD(domain::MultipathSnapshot)

}  // namespace tervik::json

namespace tervik::ipc {

TERVIK_JSON_RECORD(StatsSnapshot)
TERVIK_JSON_RECORD(SessionStatus)

TERVIK_DEBUG_PRINT_RECORD(PathStatsSnapshot)
TERVIK_DEBUG_PRINT_RECORD(MultipathSnapshot)
TERVIK_DEBUG_PRINT_RECORD(StatsSnapshot)

}  // namespace tervik::ipc
