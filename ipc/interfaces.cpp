#include "ipc/interfaces.hpp"

#include "ipc/values.hpp"
#include "json/describe.hpp"
#include "json/enum_json.hpp"

namespace tervik {

JsonStatus read_json(const JsonValue& v, InterfaceMedium& out) {
  return read_enum_text(v, out);
}

void write_json(JsonWriter& w, InterfaceMedium m) {
  write_enum_text(w, m);
}

void debug_print(DebugFmt& f, InterfaceMedium m) {
  f.out() += enum_identifier(m);
}

// The records are described next to their types; here only what differs from the default rules.
template <>
struct JsonRecord<PhysicalInterfaceStatus> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct PhysicalInterfaceStatus";
  static constexpr MemberRule rule(std::string_view m) {
    // rtt_ms: a non-finite value is written, and read back, as null.
    return {.when_absent =
                m == "if_index" || m == "rtt_ms" || m == "active_role" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
  static constexpr std::tuple codecs{member_codec<&PhysicalInterfaceStatus::ipv4_addr>(&read_ipv4_text)};
};
template <>
struct JsonRecord<MultiInternetStatus> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct MultiInternetStatus";
  static constexpr MemberRule rule(std::string_view m) {
    return {.when_absent = m == "secondary_interface" || m == "secondary_medium" || m == "detail" ? WhenAbsent::Omit
                                                                                                  : WhenAbsent::Null};
  }
};
template <>
struct JsonRecord<SafetyEvent> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct SafetyEvent";
};

TERVIK_JSON_RECORD(PhysicalInterfaceStatus)
TERVIK_JSON_RECORD(MultiInternetStatus)
TERVIK_JSON_RECORD(SafetyEvent)

}  // namespace tervik
