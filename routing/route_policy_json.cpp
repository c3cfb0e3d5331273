#include "routing/route_policy_json.hpp"

#include <array>

#include "common/enum_text.hpp"
#include "json/describe.hpp"

namespace tervik {

namespace {
constexpr std::string_view kModeNames[] = {"direct", "relay"};

// A value outside the enumeration is written as its first enumerator.
template <DescribedEnum E>
std::string_view text_or_first(E v) {
  const std::string_view text = enum_text(v);
  return text.empty() ? enum_texts<E>()[0] : text;
}

// Socket addresses in their text form ("1.2.3.4:5", "[::1]:5").
void write_address(JsonWriter& w, const SocketAddress& a) {
  w.value(to_string(a));
}
void write_addresses(JsonWriter& w, const std::vector<SocketAddress>& list) {
  w.begin_array();
  for (const auto& a : list) write_address(w, a);
  w.end_array();
}

constexpr MemberRule omit_when_absent() {
  return {.when_absent = WhenAbsent::Omit};
}
}  // namespace

template <>
struct JsonRecord<FirstLegSample> : JsonWriteOnlyRecordDefaults {};
template <>
struct JsonRecord<SessionRequestV3> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    return m == "capabilities" ? MemberRule{} : omit_when_absent();
  }
  static constexpr std::tuple codecs{member_codec<&SessionRequestV3::destinations>(nullptr, &write_addresses)};
};
template <>
struct JsonRecord<ProbeSample> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view) { return omit_when_absent(); }
};
template <>
struct JsonRecord<DecompositionSample> : JsonWriteOnlyRecordDefaults {};
template <>
struct JsonRecord<PathMeasurement> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    return m == "decomposition" || m == "rtt_hdr" ? omit_when_absent() : MemberRule{};
  }
};
template <>
struct JsonRecord<DestinationSample> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    if (m == "destination_class") return {.rename = "class"};
    return omit_when_absent();
  }
};
template <>
struct JsonRecord<ProductTelemetry> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    return m == "failsafe_reasons" ? omit_when_absent() : MemberRule{};
  }
};
template <>
struct JsonRecord<MeasurementBatchV3> : JsonWriteOnlyRecordDefaults {
  static constexpr MemberRule rule(std::string_view m) {
    return m == "destinations" || m == "product_telemetry" ? omit_when_absent() : MemberRule{};
  }
  static constexpr std::tuple codecs{member_codec<&MeasurementBatchV3::target>(nullptr, &write_address)};
};

std::string_view probe_method_text(ProbeMethod v) noexcept {
  return text_or_first(v);
}
void write_json(JsonWriter& w, ProbeMethod v) {
  w.value(probe_method_text(v));
}
void write_json(JsonWriter& w, SampleStatus v) {
  w.value(text_or_first(v));
}
void write_json(JsonWriter& w, domain::DestinationClass v) {
  w.value(domain::destination_class_name(v));
}

void write_json(JsonWriter& w, const RoutePath& v) {
  w.begin_object();
  w.key("mode");
  w.value(kModeNames[v.mode == RoutePath::Mode::relay ? 1 : 0]);
  if (v.mode == RoutePath::Mode::relay) {
    w.key("relay_id");
    w.value(v.relay_id);
  }
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, RoutePath& out) {
  const auto tag = read_tag(v, "mode", kModeNames, "internally tagged enum RoutePath");
  if (!tag) return std::unexpected(tag.error());
  if (tag->index == 0) {
    out = RoutePath::direct();
    return {};
  }
  out = RoutePath::relay(0);
  return RecordReader("struct variant RoutePath::Relay", UnknownMembers::Refuse)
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

}  // namespace tervik
