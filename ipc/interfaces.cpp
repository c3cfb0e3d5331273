#include "ipc/interfaces.hpp"

#include "ipc/values.hpp"
#include "json/describe.hpp"
#include "json/enum_json.hpp"

namespace tervik::ipc {

void debug_print(DebugFmt& f, InterfaceMedium m) {
  f.out() += enum_identifier(m);
}

}  // namespace tervik::ipc

namespace tervik::json {

JsonStatus read_json(const JsonValue& v, domain::InterfaceMedium& out) {
  return read_enum_text(v, out);
}

void write_json(JsonWriter& w, domain::InterfaceMedium m) {
  write_enum_text(w, m);
}

// The records are described next to their types; here only what differs from the default rules.
template <>
struct JsonRecord<ipc::PhysicalInterfaceStatus> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct PhysicalInterfaceStatus";
  static constexpr MemberRule rule(std::string_view m) {
    // rtt_ms: a non-finite value is written, and read back, as null.
    return {.when_absent =
                m == "if_index" || m == "rtt_ms" || m == "active_role" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
  static constexpr std::tuple codecs{member_codec<&ipc::PhysicalInterfaceStatus::ipv4_addr>(&ipc::read_ipv4_text)};
};
template <>
struct JsonRecord<ipc::MultiInternetStatus> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct MultiInternetStatus";
  static constexpr MemberRule rule(std::string_view m) {
    return {.when_absent = m == "secondary_interface" || m == "secondary_medium" || m == "detail" ? WhenAbsent::Omit
                                                                                                  : WhenAbsent::Null};
  }
};
template <>
struct JsonRecord<ipc::SafetyEvent> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct SafetyEvent";
};

}  // namespace tervik::json

namespace tervik::ipc {

TERVIK_JSON_RECORD(PhysicalInterfaceStatus)
TERVIK_JSON_RECORD(MultiInternetStatus)
TERVIK_JSON_RECORD(SafetyEvent)

}  // namespace tervik::ipc
