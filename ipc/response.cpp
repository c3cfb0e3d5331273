#include "ipc/response.hpp"

#include <fmt/format.h>
#include <boost/mp11/algorithm.hpp>

#include "json/describe.hpp"
#include "json/reader.hpp"

namespace tervik::ipc {

namespace {

constexpr std::string_view kTypes[] = {
    "ok",
    "status",
    "route_profile",
    "route_profiles",
    "route_capabilities",
    "datapath_stats",
    "pong",
    "physical_interfaces_status",
    "kill_switch_triggered",
    "security_events",
    "error",
};
static_assert(std::size(kTypes) == std::variant_size_v<IpcResponse::Kind>);

constexpr std::string_view kExpectedNames[] = {
    "struct variant IpcResponse::Ok",
    "struct variant IpcResponse::Status",
    "struct variant IpcResponse::RouteProfile",
    "struct variant IpcResponse::RouteProfiles",
    "struct variant IpcResponse::RouteCapabilities",
    "struct variant IpcResponse::DatapathStats",
    "struct variant IpcResponse::Pong",
    "struct variant IpcResponse::PhysicalInterfacesStatus",
    "struct variant IpcResponse::KillSwitchTriggered",
    "struct variant IpcResponse::SecurityEvents",
    "struct variant IpcResponse::Error",
};
static_assert(std::size(kExpectedNames) == std::variant_size_v<IpcResponse::Kind>);

using R = IpcResponse;

}  // namespace

}  // namespace tervik::ipc

namespace tervik::json {

// The kinds are described next to their types; here only what differs from the default rules.
template <>
struct JsonRecord<ipc::R::Ok> : JsonRecordDefaults {
  static constexpr std::string_view expecting = ipc::kExpectedNames[0];
  static constexpr MemberRule rule(std::string_view) { return {.when_absent = WhenAbsent::Omit}; }
  static constexpr std::tuple codecs{member_codec<&ipc::R::Ok::session_token>(&ipc::read_secret, &ipc::write_secret)};
};
template <>
struct JsonRecord<ipc::R::Status> : JsonRecordDefaults {
  static constexpr std::string_view expecting = ipc::kExpectedNames[1];
  static constexpr MemberRule rule(std::string_view m) {
    if (m == "active_killswitches") return {.defaulted = true, .when_absent = WhenAbsent::Omit};
    return {.when_absent = m == "client_public_key" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
};
// The other kinds follow the default rules under their variant's name.
template <class K>
requires(boost::mp11::mp_contains<ipc::R::Kind, K>::value) struct JsonRecord<K> : JsonRecordDefaults {
  static constexpr std::string_view expecting = ipc::kExpectedNames[boost::mp11::mp_find<ipc::R::Kind, K>::value];
};

}  // namespace tervik::json

namespace tervik::ipc {

namespace {

// Each kind's members follow "type", which the kinds' readers skip like any member they do not name.
template <class K>
json::JsonStatus read_kind(const json::JsonValue& v, std::size_t off, K& k) {
  return json::read_record(v, k, off);
}

json::JsonStatus read_kind(const json::JsonValue& v, std::size_t off, R::RouteProfile& k) {
  return read_route_profile_summary(v, k.summary, "type", off);
}

template <std::size_t I>
json::JsonStatus read_variant(const json::JsonValue& v, std::size_t index, std::size_t off, R::Kind& out) {
  if constexpr (I < std::variant_size_v<R::Kind>) {
    if (index == I) return read_kind(v, off, out.emplace<I>());
    return read_variant<I + 1>(v, index, off, out);
  } else {
    return {};
  }
}

template <class K>
void write_members(json::JsonWriter& w, const K& k) {
  json::write_record_members(w, k);
}
void write_members(json::JsonWriter& w, const R::RouteProfile& k) {
  write_route_profile_members(w, k.summary);
}

}  // namespace

std::string_view ipc_response_type(const IpcResponse& r) noexcept {
  return kTypes[r.kind.index()];
}

void write_json(json::JsonWriter& w, const IpcResponse& r) {
  w.begin_object();
  json::write_member(w, "type", ipc_response_type(r));
  std::visit([&w](const auto& k) { write_members(w, k); }, r.kind);
  w.end_object();
}

std::string encode_ipc_response(const IpcResponse& r) {
  return json::to_json(r, 128);
}

json::JsonStatus read_json(const json::JsonValue& v, IpcResponse& out) {
  auto tag = json::read_tag(v, "type", kTypes, "internally tagged enum IpcResponse");
  if (!tag) return std::unexpected(std::move(tag.error()));
  return read_variant<0>(v, tag->index, tag->array_offset, out.kind);
}

std::expected<IpcResponse, json::JsonError> read_ipc_response(std::string_view line) {
  auto doc = json::parse_json(line);
  if (!doc) return std::unexpected(std::move(doc.error()));
  IpcResponse r;
  if (auto s = read_json(*doc, r); !s) return std::unexpected(std::move(s.error()));
  return r;
}

IpcResponse error_reply(const ServiceError& e) {
  return IpcResponse{IpcResponse::Error{std::string(e.code()), e.message()}};
}

IpcResponse killswitch_active_reply(std::string_view game, std::string_view reason) {
  return IpcResponse{
      IpcResponse::Error{std::string(kKillswitchActiveCode),
                         fmt::format("acceleration disabled by remote kill-switch for '{}': {}", game, reason)}};
}

}  // namespace tervik::ipc
