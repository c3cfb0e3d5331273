#include "ipc/session_stats.hpp"

#include "ipc/debug_record.hpp"
#include "ipc/values.hpp"
#include "json/describe.hpp"

namespace tervik {

namespace {

constexpr std::string_view kSessionStates[] = {"active", "draining", "closed"};
constexpr std::string_view kSessionStateNames[] = {"Active", "Draining", "Closed"};
constexpr std::string_view kModes[] = {"redundant", "inhibited"};
constexpr std::string_view kModeNames[] = {"Redundant", "Inhibited"};
constexpr std::string_view kPolicyNames[] = {"LowestLatencyFirst", "AdaptiveDuplication", "DisjointPhysicalDuplication",
                                             "HotStandbyZeroRtt"};
constexpr std::string_view kInhibitReasons[] = {"correlated_loss", "queuing_delay", "uplink_saturation"};
constexpr std::string_view kInhibitReasonNames[] = {"CorrelatedLoss", "QueuingDelay", "UplinkSaturation"};
constexpr std::string_view kPathStates[] = {"unknown", "up", "down", "draining"};
constexpr std::string_view kPathStateNames[] = {"Unknown", "Up", "Down", "Draining"};

template <class E, std::size_t N>
JsonStatus read_enum_value(const JsonValue& v, E& out, const std::string_view (&names)[N]) {
  auto i = read_unit_enum(v, names);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

template <class E, std::size_t N>
std::string_view name_of(E v, const std::string_view (&names)[N]) {
  return names[static_cast<std::size_t>(v)];
}

}  // namespace

std::string_view to_text(SessionState v) noexcept {
  return name_of(v, kSessionStates);
}
std::string_view to_text(MultipathMode v) noexcept {
  return name_of(v, kModes);
}
std::string_view to_text(InhibitReason v) noexcept {
  return name_of(v, kInhibitReasons);
}
std::string_view to_text(PathState v) noexcept {
  return name_of(v, kPathStates);
}

JsonStatus read_json(const JsonValue& v, SessionState& out) {
  return read_enum_value(v, out, kSessionStates);
}
JsonStatus read_json(const JsonValue& v, MultipathMode& out) {
  return read_enum_value(v, out, kModes);
}
JsonStatus read_json(const JsonValue& v, MultipathPolicy& out) {
  return read_enum_value(v, out, domain::kMultipathPolicyTexts);
}
JsonStatus read_json(const JsonValue& v, InhibitReason& out) {
  return read_enum_value(v, out, kInhibitReasons);
}
JsonStatus read_json(const JsonValue& v, PathState& out) {
  return read_enum_value(v, out, kPathStates);
}

void write_json(JsonWriter& w, SessionState v) {
  w.value(to_text(v));
}
void write_json(JsonWriter& w, MultipathMode v) {
  w.value(to_text(v));
}
void write_json(JsonWriter& w, MultipathPolicy v) {
  w.value(to_text(v));
}
void write_json(JsonWriter& w, InhibitReason v) {
  w.value(to_text(v));
}
void write_json(JsonWriter& w, PathState v) {
  w.value(to_text(v));
}

void debug_print(DebugFmt& f, SessionState v) {
  f.out() += name_of(v, kSessionStateNames);
}
void debug_print(DebugFmt& f, MultipathMode v) {
  f.out() += name_of(v, kModeNames);
}
void debug_print(DebugFmt& f, MultipathPolicy v) {
  f.out() += name_of(v, kPolicyNames);
}
void debug_print(DebugFmt& f, InhibitReason v) {
  f.out() += name_of(v, kInhibitReasonNames);
}
void debug_print(DebugFmt& f, PathState v) {
  f.out() += name_of(v, kPathStateNames);
}

// The records are described next to their types; here only what differs from the default rules.
template <>
struct JsonRecord<PathStatsSnapshot> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct PathStatsSnapshot";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "interface_name" || m == "medium" || m == "is_physical_up"};
  }
};
template <>
struct JsonRecord<MultipathSnapshot> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct MultipathSnapshot";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "policy", .when_absent = m == "inhibit_reason" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
};
template <>
struct JsonRecord<StatsSnapshot> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct StatsSnapshot";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "rx_duplicates" || m == "tx_redundant_copies",
            .when_absent = m == "multipath" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
};
template <>
struct JsonRecord<SessionStatus> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct SessionStatus";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "transport",
            .when_absent = m == "secondary_relay_addr" || m == "rehandshakes" || m == "end_reason" ? WhenAbsent::Omit
                                                                                                   : WhenAbsent::Null};
  }
  static constexpr std::tuple codecs{
      member_codec<&SessionStatus::connection_id>(&read_connection_id, &write_connection_id)};
};

TERVIK_JSON_RECORD(PathStatsSnapshot)
TERVIK_JSON_RECORD(MultipathSnapshot)
TERVIK_JSON_RECORD(StatsSnapshot)
TERVIK_JSON_RECORD(SessionStatus)

TERVIK_DEBUG_PRINT_RECORD(PathStatsSnapshot)
TERVIK_DEBUG_PRINT_RECORD(MultipathSnapshot)
TERVIK_DEBUG_PRINT_RECORD(StatsSnapshot)

}  // namespace tervik
