#include "ipc/values.hpp"

#include <fmt/format.h>

#include "common/ipv4_text.hpp"
#include "common/utf8.hpp"
#include "json/enum_json.hpp"

namespace tervik::ipc {

namespace {

constexpr json::EnumVariant kExitScopeVariants[] = {
    {"auto", false}, {"continent", true}, {"region", true}, {"fixed_pop", true}};
constexpr json::EnumVariant kMultiInternetVariants[] = {{"off", false}, {"auto", false}, {"interface", true}};

std::string_view trim(std::string_view s) noexcept {
  return trim_white_space(s);
}

}  // namespace

bool validate_exit_scope(const ExitScope& s) noexcept {
  switch (s.kind) {
    case ExitScope::Kind::Auto:
      return true;
    case ExitScope::Kind::FixedPop:
      return s.pop != 0;
    case ExitScope::Kind::Continent:
    case ExitScope::Kind::Region: {
      const std::string_view name = trim(s.name);
      if (name.empty() || name.size() > 32) return false;
      for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
      }
      return true;
    }
  }
  return false;
}

json::JsonStatus read_json(const json::JsonValue& v, ExitScope& out) {
  auto choice = json::read_enum(v, kExitScopeVariants);
  if (!choice) return std::unexpected(std::move(choice.error()));
  switch (choice->index) {
    case 0:
      out = ExitScope::automatic();
      return {};
    case 1:
    case 2: {
      std::string name;
      if (auto r = read_json(*choice->data, name); !r) return r;
      out = choice->index == 1 ? ExitScope::continent(std::move(name)) : ExitScope::region(std::move(name));
      return {};
    }
    default: {
      std::uint32_t pop = 0;
      if (auto r = read_json(*choice->data, pop); !r) return r;
      out = ExitScope::fixed_pop(pop);
      return {};
    }
  }
}

void write_json(json::JsonWriter& w, const ExitScope& v) {
  switch (v.kind) {
    case ExitScope::Kind::Auto:
      w.value("auto");
      return;
    case ExitScope::Kind::Continent:
    case ExitScope::Kind::Region:
      w.begin_object();
      json::write_member(w, v.kind == ExitScope::Kind::Continent ? "continent" : "region", v.name);
      w.end_object();
      return;
    case ExitScope::Kind::FixedPop:
      w.begin_object();
      json::write_member(w, "fixed_pop", v.pop);
      w.end_object();
      return;
  }
}

void debug_print(DebugFmt& f, const ExitScope& v) {
  switch (v.kind) {
    case ExitScope::Kind::Auto:
      f.out() += "Auto";
      return;
    case ExitScope::Kind::Continent:
      DebugTuple(f, "Continent").value(v.name).finish();
      return;
    case ExitScope::Kind::Region:
      DebugTuple(f, "Region").value(v.name).finish();
      return;
    case ExitScope::Kind::FixedPop:
      DebugTuple(f, "FixedPop").value(v.pop).finish();
      return;
  }
}

void debug_print(DebugFmt& f, DualRouteMode v) {
  f.out() += enum_identifier(v);
}

json::JsonStatus read_json(const json::JsonValue& v, MultiInternetMode& out) {
  auto choice = json::read_enum(v, kMultiInternetVariants);
  if (!choice) return std::unexpected(std::move(choice.error()));
  switch (choice->index) {
    case 0:
      out = MultiInternetMode::off();
      return {};
    case 1:
      out = MultiInternetMode::automatic();
      return {};
    default: {
      std::string name;
      if (auto r = read_json(*choice->data, name); !r) return r;
      out = MultiInternetMode::interface(std::move(name));
      return {};
    }
  }
}

void write_json(json::JsonWriter& w, const MultiInternetMode& v) {
  switch (v.kind) {
    case MultiInternetMode::Kind::Off:
      w.value("off");
      return;
    case MultiInternetMode::Kind::Auto:
      w.value("auto");
      return;
    case MultiInternetMode::Kind::Interface:
      w.begin_object();
      json::write_member(w, "interface", v.interface_name);
      w.end_object();
      return;
  }
}

void debug_print(DebugFmt& f, const MultiInternetMode& v) {
  switch (v.kind) {
    case MultiInternetMode::Kind::Off:
      f.out() += "Off";
      return;
    case MultiInternetMode::Kind::Auto:
      f.out() += "Auto";
      return;
    case MultiInternetMode::Kind::Interface:
      DebugTuple(f, "Interface").value(v.interface_name).finish();
      return;
  }
}

std::string format_connection_id(std::uint64_t id) {
  return fmt::format("{:016x}", id);
}

std::expected<std::uint64_t, std::string> parse_connection_id(std::string_view text) {
  std::string_view rest = trim(text);
  while (rest.starts_with("0x")) rest.remove_prefix(2);
  if (rest.empty() || rest.size() > 16) return std::unexpected("connection_id must be 1..=16 hex digits");
  if (rest == "+" || rest == "-") return std::unexpected("invalid digit found in string");
  if (rest.front() == '+') rest.remove_prefix(1);
  std::uint64_t id = 0;
  for (const char c : rest) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::unexpected("invalid digit found in string");
    id = (id << 4) | static_cast<std::uint64_t>(d);
  }
  return id;
}

json::JsonStatus read_connection_id(const json::JsonValue& v, std::uint64_t& out) {
  if (v.kind() != json::JsonKind::String) return std::unexpected(json::json_invalid_type(v, "a string"));
  auto id = parse_connection_id(v.as_string());
  if (!id) return std::unexpected(json::json_custom(std::move(id.error()), v));
  out = *id;
  return {};
}

void write_connection_id(json::JsonWriter& w, std::uint64_t id) {
  w.value(format_connection_id(id));
}

void print_connection_id(DebugFmt& f, std::uint64_t id) {
  DebugTuple(f, "ConnectionId").value(id).finish();
}

std::optional<Ipv4Octets> parse_ipv4_text(std::string_view text) {
  return parse_ipv4_octets(text);
}

std::string format_ipv4_text(const Ipv4Octets& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

json::JsonStatus read_ipv4_text(const json::JsonValue& v, Ipv4Octets& out) {
  if (v.kind() != json::JsonKind::String) return std::unexpected(json::json_invalid_type(v, "IP address"));
  auto a = parse_ipv4_text(v.as_string());
  if (!a) return std::unexpected(json::json_custom("invalid IP address syntax", v));
  out = *a;
  return {};
}

json::JsonStatus read_secret(const json::JsonValue& v, SecretString& out) {
  return read_json(v, out);
}

// Nothing else writes a SecretString: the members that use this are sent to the service on purpose.
void write_secret(json::JsonWriter& w, const SecretString& s) {
  w.value(s.expose());
}

}  // namespace tervik::ipc

namespace tervik::json {

JsonStatus read_json(const JsonValue& v, domain::DualRouteMode& out) {
  return read_enum_text(v, out);
}

void write_json(JsonWriter& w, domain::DualRouteMode v) {
  write_enum_text(w, v);
}

JsonStatus read_json(const JsonValue& v, SocketAddress& out) {
  if (v.kind() != JsonKind::String) return std::unexpected(json_invalid_type(v, "socket address"));
  auto a = parse_socket_address(v.as_string());
  if (!a) return std::unexpected(json_custom("invalid socket address syntax", v));
  out = *a;
  return {};
}

void write_json(JsonWriter& w, const SocketAddress& a) {
  w.value(to_string(a));
}

void write_json(JsonWriter& w, const ipc::Ipv4Octets& a) {
  w.value(ipc::format_ipv4_text(a));
}

}  // namespace tervik::json
