#include "ipc/interfaces.hpp"

#include "ipc/values.hpp"

namespace tervik {

namespace {
constexpr std::string_view kMediumNames[] = {"ethernet", "wi_fi", "cellular_5g", "other"};
}  // namespace

std::string_view to_text(InterfaceMedium m) noexcept {
  return kMediumNames[static_cast<std::size_t>(m)];
}

JsonStatus read_json(const JsonValue& v, InterfaceMedium& out) {
  auto i = read_unit_enum(v, kMediumNames);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<InterfaceMedium>(*i);
  return {};
}

void write_json(JsonWriter& w, InterfaceMedium m) {
  w.value(to_text(m));
}

void debug_print(DebugFmt& f, InterfaceMedium m) {
  constexpr std::string_view kNames[] = {"Ethernet", "WiFi", "Cellular5G", "Other"};
  f.out() += kNames[static_cast<std::size_t>(m)];
}

JsonStatus read_json(const JsonValue& v, PhysicalInterfaceStatus& out) {
  return RecordReader("struct PhysicalInterfaceStatus")
      .required("name", out.name)
      .required("medium", out.medium)
      .optional("ipv4_addr", out.ipv4_addr, &read_ipv4_text)
      .required("is_up", out.is_up)
      .required("is_default_gateway", out.is_default_gateway)
      .optional("if_index", out.if_index)
      .optional("rtt_ms", out.rtt_ms)  // a non-finite value was written as null
      .optional("active_role", out.active_role)
      .read(v);
}

void write_json(JsonWriter& w, const PhysicalInterfaceStatus& v) {
  w.begin_object();
  write_member(w, "name", v.name);
  write_member(w, "medium", v.medium);
  write_member(w, "ipv4_addr", v.ipv4_addr);
  write_member(w, "is_up", v.is_up);
  write_member(w, "is_default_gateway", v.is_default_gateway);
  write_member_if(w, "if_index", v.if_index);
  write_member_if(w, "rtt_ms", v.rtt_ms);
  write_member_if(w, "active_role", v.active_role);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, MultiInternetStatus& out) {
  return RecordReader("struct MultiInternetStatus")
      .required("primary_interface", out.primary_interface)
      .required("primary_medium", out.primary_medium)
      .optional("secondary_interface", out.secondary_interface)
      .optional("secondary_medium", out.secondary_medium)
      .required("active", out.active)
      .required("failover_active", out.failover_active)
      .optional("detail", out.detail)
      .read(v);
}

void write_json(JsonWriter& w, const MultiInternetStatus& v) {
  w.begin_object();
  write_member(w, "primary_interface", v.primary_interface);
  write_member(w, "primary_medium", v.primary_medium);
  write_member_if(w, "secondary_interface", v.secondary_interface);
  write_member_if(w, "secondary_medium", v.secondary_medium);
  write_member(w, "active", v.active);
  write_member(w, "failover_active", v.failover_active);
  write_member_if(w, "detail", v.detail);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, SafetyEvent& out) {
  return RecordReader("struct SafetyEvent")
      .required("timestamp_ms", out.timestamp_ms)
      .required("event_type", out.event_type)
      .required("game_id", out.game_id)
      .required("game_name", out.game_name)
      .required("pid", out.pid)
      .required("action", out.action)
      .required("reason", out.reason)
      .read(v);
}

void write_json(JsonWriter& w, const SafetyEvent& v) {
  w.begin_object();
  write_member(w, "timestamp_ms", v.timestamp_ms);
  write_member(w, "event_type", v.event_type);
  write_member(w, "game_id", v.game_id);
  write_member(w, "game_name", v.game_name);
  write_member(w, "pid", v.pid);
  write_member(w, "action", v.action);
  write_member(w, "reason", v.reason);
  w.end_object();
}

}  // namespace tervik
