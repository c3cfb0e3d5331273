#include "ipc/response.hpp"

#include <fmt/format.h>

#include "json/reader.hpp"

namespace tervik {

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

using R = IpcResponse;

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::Ok& k) {
  return RecordReader("struct variant IpcResponse::Ok")
      .required("message", k.message)
      .optional("connection_id", k.connection_id)
      .optional("session_token", k.session_token)
      .optional("stats", k.stats)
      .ignore("type")
      .read(v, off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::Status& k) {
  return RecordReader("struct variant IpcResponse::Status")
      .required("version", k.version)
      .required("interception_backend", k.interception_backend)
      .required("sessions", k.sessions)
      .defaulted("active_killswitches", k.active_killswitches)
      .optional("client_public_key", k.client_public_key)
      .ignore("type")
      .read(v, off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::RouteProfile& k) {
  return read_route_profile_summary(v, k.summary, "type", off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::RouteProfiles& k) {
  return RecordReader("struct variant IpcResponse::RouteProfiles")
      .required("profiles", k.profiles)
      .ignore("type")
      .read(v, off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::RouteCapabilities& k) {
  return RecordReader("struct variant IpcResponse::RouteCapabilities")
      .required("contract_version", k.contract_version)
      .required("automatic_flow_routing", k.automatic_flow_routing)
      .ignore("type")
      .read(v, off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::DatapathStats& k) {
  return RecordReader("struct variant IpcResponse::DatapathStats")
      .required("sessions", k.sessions)
      .optional("capture", k.capture)
      .ignore("type")
      .read(v, off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::Pong& k) {
  return RecordReader("struct variant IpcResponse::Pong").required("version", k.version).ignore("type").read(v, off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::PhysicalInterfacesStatus& k) {
  return RecordReader("struct variant IpcResponse::PhysicalInterfacesStatus")
      .required("interfaces", k.interfaces)
      .ignore("type")
      .read(v, off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::KillSwitchTriggered& k) {
  return RecordReader("struct variant IpcResponse::KillSwitchTriggered")
      .required("game_id", k.game_id)
      .required("game_name", k.game_name)
      .required("reason", k.reason)
      .required("pid", k.pid)
      .required("action", k.action)
      .ignore("type")
      .read(v, off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::SecurityEvents& k) {
  return RecordReader("struct variant IpcResponse::SecurityEvents")
      .required("events", k.events)
      .ignore("type")
      .read(v, off);
}

JsonStatus read_kind(const JsonValue& v, std::size_t off, R::Error& k) {
  return RecordReader("struct variant IpcResponse::Error")
      .required("code", k.code)
      .required("message", k.message)
      .ignore("type")
      .read(v, off);
}

template <std::size_t I>
JsonStatus read_variant(const JsonValue& v, std::size_t index, std::size_t off, R::Kind& out) {
  if constexpr (I < std::variant_size_v<R::Kind>) {
    if (index == I) return read_kind(v, off, out.emplace<I>());
    return read_variant<I + 1>(v, index, off, out);
  } else {
    return {};
  }
}

void write_members(JsonWriter& w, const R::Ok& k) {
  write_member(w, "message", k.message);
  write_member_if(w, "connection_id", k.connection_id);
  if (k.session_token) write_member(w, "session_token", k.session_token->expose());
  write_member_if(w, "stats", k.stats);
}
void write_members(JsonWriter& w, const R::Status& k) {
  write_member(w, "version", k.version);
  write_member(w, "interception_backend", k.interception_backend);
  write_member(w, "sessions", k.sessions);
  write_member_if_any(w, "active_killswitches", k.active_killswitches);
  write_member_if(w, "client_public_key", k.client_public_key);
}
void write_members(JsonWriter& w, const R::RouteProfile& k) {
  write_route_profile_members(w, k.summary);
}
void write_members(JsonWriter& w, const R::RouteProfiles& k) {
  write_member(w, "profiles", k.profiles);
}
void write_members(JsonWriter& w, const R::RouteCapabilities& k) {
  write_member(w, "contract_version", k.contract_version);
  write_member(w, "automatic_flow_routing", k.automatic_flow_routing);
}
void write_members(JsonWriter& w, const R::DatapathStats& k) {
  write_member(w, "sessions", k.sessions);
  write_member(w, "capture", k.capture);
}
void write_members(JsonWriter& w, const R::Pong& k) {
  write_member(w, "version", k.version);
}
void write_members(JsonWriter& w, const R::PhysicalInterfacesStatus& k) {
  write_member(w, "interfaces", k.interfaces);
}
void write_members(JsonWriter& w, const R::KillSwitchTriggered& k) {
  write_member(w, "game_id", k.game_id);
  write_member(w, "game_name", k.game_name);
  write_member(w, "reason", k.reason);
  write_member(w, "pid", k.pid);
  write_member(w, "action", k.action);
}
void write_members(JsonWriter& w, const R::SecurityEvents& k) {
  write_member(w, "events", k.events);
}
void write_members(JsonWriter& w, const R::Error& k) {
  write_member(w, "code", k.code);
  write_member(w, "message", k.message);
}

}  // namespace

std::string_view ipc_response_type(const IpcResponse& r) noexcept {
  return kTypes[r.kind.index()];
}

void write_json(JsonWriter& w, const IpcResponse& r) {
  w.begin_object();
  write_member(w, "type", ipc_response_type(r));
  std::visit([&w](const auto& k) { write_members(w, k); }, r.kind);
  w.end_object();
}

std::string encode_ipc_response(const IpcResponse& r) {
  return to_json(r, 128);
}

JsonStatus read_json(const JsonValue& v, IpcResponse& out) {
  auto tag = read_tag(v, "type", kTypes, "internally tagged enum IpcResponse");
  if (!tag) return std::unexpected(std::move(tag.error()));
  return read_variant<0>(v, tag->index, tag->array_offset, out.kind);
}

std::expected<IpcResponse, JsonError> read_ipc_response(std::string_view line) {
  auto doc = parse_json(line);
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

}  // namespace tervik
