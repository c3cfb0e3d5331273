#include "routing/route_policy_json.hpp"

#include <array>

#include "common/enum_text.hpp"
#include "json/describe.hpp"

namespace tervik::routing {

namespace {
constexpr std::string_view kModeNames[] = {"direct", "relay"};

// A value outside the enumeration is written as its first enumerator.
template <DescribedEnum E>
std::string_view text_or_first(E v) {
  const std::string_view text = enum_text(v);
  return text.empty() ? enum_texts<E>()[0] : text;
}

// Socket addresses in their text form ("1.2.3.4:5", "[::1]:5").
void write_address(json::JsonWriter& w, const SocketAddress& a) {
  w.value(to_string(a));
}
void write_addresses(json::JsonWriter& w, const std::vector<SocketAddress>& list) {
  w.begin_array();
  for (const auto& a : list) write_address(w, a);
  w.end_array();
}

constexpr json::MemberRule omit_when_absent() {
  return {.when_absent = json::WhenAbsent::Omit};
}
}  // namespace

}  // namespace tervik::routing

namespace tervik::json {

template <>
struct JsonRecord<routing::FirstLegSample> : JsonWriteOnlyRecordDefaults {};
template <>
struct JsonRecord<routing::SessionRequestV3> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    return m == "capabilities" ? MemberRule{} : routing::omit_when_absent();
  }
  static constexpr std::tuple codecs{
      member_codec<&routing::SessionRequestV3::destinations>(nullptr, &routing::write_addresses)};
};
template <>
struct JsonRecord<routing::ProbeSample> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view) { return routing::omit_when_absent(); }
};
template <>
struct JsonRecord<routing::DecompositionSample> : JsonWriteOnlyRecordDefaults {};
template <>
struct JsonRecord<routing::PathMeasurement> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    return m == "decomposition" || m == "rtt_hdr" ? routing::omit_when_absent() : MemberRule{};
  }
};
template <>
struct JsonRecord<routing::DestinationSample> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    if (m == "destination_class") return {.rename = "class"};
    return routing::omit_when_absent();
  }
};
template <>
struct JsonRecord<routing::ProductTelemetry> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    return m == "failsafe_reasons" ? routing::omit_when_absent() : MemberRule{};
  }
};
template <>
struct JsonRecord<routing::MeasurementBatchV3> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    return m == "destinations" || m == "product_telemetry" ? routing::omit_when_absent() : MemberRule{};
  }
  static constexpr std::tuple codecs{
      member_codec<&routing::MeasurementBatchV3::target>(nullptr, &routing::write_address)};
};

void write_json(JsonWriter& w, domain::DestinationClass v) {
  w.value(domain::destination_class_name(v));
}

}  // namespace tervik::json

namespace tervik::routing {

std::string_view probe_method_text(ProbeMethod v) noexcept {
  return text_or_first(v);
}
void write_json(json::JsonWriter& w, ProbeMethod v) {
  w.value(probe_method_text(v));
}
void write_json(json::JsonWriter& w, SampleStatus v) {
  w.value(text_or_first(v));
}

void write_json(json::JsonWriter& w, const RoutePath& v) {
  w.begin_object();
  w.key("mode");
  w.value(kModeNames[v.mode == RoutePath::Mode::relay ? 1 : 0]);
  if (v.mode == RoutePath::Mode::relay) {
    w.key("relay_id");
    w.value(v.relay_id);
  }
  w.end_object();
}

json::JsonStatus read_json(const json::JsonValue& v, RoutePath& out) {
  const auto tag = json::read_tag(v, "mode", kModeNames, "internally tagged enum RoutePath");
  if (!tag) return std::unexpected(tag.error());
  if (tag->index == 0) {
    out = RoutePath::direct();
    return {};
  }
  out = RoutePath::relay(0);
  return json::RecordReader("struct variant RoutePath::Relay", json::UnknownMembers::Refuse)
      .required("relay_id", out.relay_id)
      .ignore("mode")
      .read(v, tag->array_offset);
}

TERVIK_JSON_WRITE_RECORD(FirstLegSample)
TERVIK_JSON_WRITE_RECORD(SessionRequestV3)
TERVIK_JSON_WRITE_RECORD(ProbeSample)
TERVIK_JSON_WRITE_RECORD(DecompositionSample)
TERVIK_JSON_WRITE_RECORD(PathMeasurement)
TERVIK_JSON_WRITE_RECORD(DestinationSample)
TERVIK_JSON_WRITE_RECORD(ProductTelemetry)
TERVIK_JSON_WRITE_RECORD(MeasurementBatchV3)

}  // namespace tervik::routing
