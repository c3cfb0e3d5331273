#include "ipc/request.hpp"

#include <boost/mp11/algorithm.hpp>

#include "ipc/debug_record.hpp"
#include "json/describe.hpp"
#include "json/reader.hpp"

namespace tervik::ipc {

namespace {

constexpr std::string_view kTags[] = {
    "start_game_session",
    "stop_game_session",
    "migrate_game_session",
    "get_route_capabilities",
    "list_route_profiles",
    "set_route_profile",
    "set_route_preferences",
    "get_route_profile",
    "get_status",
    "get_datapath_stats",
    "get_security_events",
    "list_physical_interfaces",
    "ping",
};
static_assert(std::size(kTags) == std::variant_size_v<IpcRequest::Kind>);

constexpr std::string_view kExpectedNames[] = {
    "struct variant IpcRequest::StartGameSession",
    "struct variant IpcRequest::StopGameSession",
    "struct variant IpcRequest::MigrateGameSession",
    "struct variant IpcRequest::GetRouteCapabilities",
    "struct variant IpcRequest::ListRouteProfiles",
    "struct variant IpcRequest::SetRouteProfile",
    "struct variant IpcRequest::SetRoutePreferences",
    "struct variant IpcRequest::GetRouteProfile",
    "struct variant IpcRequest::GetStatus",
    "struct variant IpcRequest::GetDatapathStats",
    "struct variant IpcRequest::GetSecurityEvents",
    "struct variant IpcRequest::ListPhysicalInterfaces",
    "struct variant IpcRequest::Ping",
};
static_assert(std::size(kExpectedNames) == std::variant_size_v<IpcRequest::Kind>);

}  // namespace

}  // namespace tervik::ipc

namespace tervik::json {

// The kinds are described next to their types; here only what differs from the default rules: absent
// optionals are left out, the connection id is hexadecimal text, secrets are written as their text.
template <>
struct JsonRecord<ipc::IpcRequest::StartGameSession> : JsonRecordDefaults {
  using K = ipc::IpcRequest::StartGameSession;
  static constexpr std::string_view expecting = ipc::kExpectedNames[0];
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "session_token", .when_absent = WhenAbsent::Omit};
  }
  static constexpr std::tuple codecs{
      member_codec<&K::connection_id>(&ipc::read_connection_id, &ipc::write_connection_id),
      member_codec<&K::session_psk>(&ipc::read_secret, &ipc::write_secret),
      member_codec<&K::session_token>(&ipc::read_secret, &ipc::write_secret),
      member_codec<&K::client_private_key>(&ipc::read_secret, &ipc::write_secret),
  };
};
template <>
struct JsonRecord<ipc::IpcRequest::StopGameSession> : JsonRecordDefaults {
  static constexpr std::string_view expecting = ipc::kExpectedNames[1];
  static constexpr std::tuple codecs{member_codec<&ipc::IpcRequest::StopGameSession::connection_id>(
      &ipc::read_connection_id, &ipc::write_connection_id)};
};
template <>
struct JsonRecord<ipc::IpcRequest::MigrateGameSession> : JsonRecordDefaults {
  static constexpr std::string_view expecting = ipc::kExpectedNames[2];
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "path_id", .when_absent = WhenAbsent::Omit};
  }
  static constexpr std::tuple codecs{member_codec<&ipc::IpcRequest::MigrateGameSession::connection_id>(
      &ipc::read_connection_id, &ipc::write_connection_id)};
};
template <>
struct JsonRecord<ipc::IpcRequest::SetRoutePreferences> : JsonRecordDefaults {
  static constexpr std::string_view expecting = ipc::kExpectedNames[6];
  static constexpr MemberRule rule(std::string_view) { return {.when_absent = WhenAbsent::Omit}; }
};
// The other kinds follow the default rules under their variant's name.
template <class K>
requires(boost::mp11::mp_contains<ipc::IpcRequest::Kind, K>::value) struct JsonRecord<K> : JsonRecordDefaults {
  static constexpr std::string_view expecting =
      ipc::kExpectedNames[boost::mp11::mp_find<ipc::IpcRequest::Kind, K>::value];
};

}  // namespace tervik::json

namespace tervik::ipc {

// In the printed form secrets are redacted and connection ids print as ConnectionId(decimal).
template <>
struct DebugRecord<IpcRequest::StartGameSession> : DebugRecordDefaults {
  using K = IpcRequest::StartGameSession;
  static constexpr std::tuple printers{
      member_printer<&K::connection_id>(&print_connection_id),
      member_printer<&K::session_psk>(debug_redacted),
      member_printer<&K::session_token>(debug_redacted),
      member_printer<&K::client_private_key>(debug_redacted),
  };
};
template <>
struct DebugRecord<IpcRequest::StopGameSession> : DebugRecordDefaults {
  static constexpr std::tuple printers{
      member_printer<&IpcRequest::StopGameSession::connection_id>(&print_connection_id)};
};
template <>
struct DebugRecord<IpcRequest::MigrateGameSession> : DebugRecordDefaults {
  static constexpr std::tuple printers{
      member_printer<&IpcRequest::MigrateGameSession::connection_id>(&print_connection_id)};
};

}  // namespace tervik::ipc

namespace tervik::json {

template <>
struct JsonRecord<ipc::IpcEnvelope> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct IpcEnvelope";
};

}  // namespace tervik::json

namespace tervik::ipc {

namespace {

// A kind's members follow "type", which its reader skips like any member it does not name.
template <json::JsonDescribedRecord K>
json::JsonStatus read_members(const json::JsonValue& v, std::size_t offset, K& k) {
  return json::read_record(v, k, offset);
}

// Kinds without members: any members of an object are ignored; the array form holds the tag alone.
template <class K>
json::JsonStatus read_members(const json::JsonValue& v, std::size_t offset, K&) {
  return json::RecordReader("struct variant IpcRequest").read(v, offset);
}

template <std::size_t I>
json::JsonStatus read_variant(const json::JsonValue& v, std::size_t index, std::size_t offset, IpcRequest::Kind& out) {
  if constexpr (I < std::variant_size_v<IpcRequest::Kind>) {
    if (index == I) {
      auto& k = out.emplace<I>();
      return read_members(v, offset, k);
    }
    return read_variant<I + 1>(v, index, offset, out);
  } else {
    return {};
  }
}

}  // namespace

std::string_view ipc_request_tag(const IpcRequest& r) noexcept {
  return kTags[r.kind.index()];
}

json::JsonStatus read_json(const json::JsonValue& v, IpcRequest& out) {
  auto tag = json::read_tag(v, "type", kTags, "internally tagged enum IpcRequest");
  if (!tag) return std::unexpected(std::move(tag.error()));
  return read_variant<0>(v, tag->index, tag->array_offset, out.kind);
}

TERVIK_JSON_READ_RECORD(IpcEnvelope)

std::expected<IpcEnvelope, json::JsonError> read_ipc_envelope(std::string_view frame) {
  auto doc = json::parse_json(frame);
  if (!doc) return std::unexpected(std::move(doc.error()));
  IpcEnvelope e;
  if (auto r = read_json(*doc, e); !r) return std::unexpected(std::move(r.error()));
  return e;
}

void write_json(json::JsonWriter& w, const IpcRequest& r) {
  w.begin_object();
  json::write_member(w, "type", ipc_request_tag(r));
  std::visit(
      [&w](const auto& k) {
        if constexpr (json::JsonDescribedRecord<std::decay_t<decltype(k)>>) json::write_record_members(w, k);
      },
      r.kind);
  w.end_object();
}

std::string write_ipc_request(const IpcRequest& r) {
  return json::to_json(r);
}

std::string write_ipc_envelope(std::string_view token, const IpcRequest& r) {
  json::JsonWriter w(256);
  w.begin_object();
  json::write_member(w, "token", token);
  w.key("request");
  write_json(w, r);
  w.end_object();
  return w.take();
}

void debug_print(DebugFmt& f, const IpcRequest& r) {
  std::visit(
      [&](const auto& k) {
        if constexpr (json::JsonDescribedRecord<std::decay_t<decltype(k)>>) {
          debug_print_record(f, k);
        } else {
          f.out() += record_print_name(kExpectedNames[r.kind.index()]);
        }
      },
      r.kind);
}

}  // namespace tervik::ipc
