#pragma once
// Value forms shared by the pipe's messages and records: route preference values, connection ids and socket
// addresses in their JSON and printed forms.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/socket_address.hpp"
#include "domain/dual_route.hpp"
#include "ipc/debug_print.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace tervik::ipc {

// ---- Route preference values ----------------------------------------------------------------------------

/// Where a game's exit relay may be chosen: anywhere, within a continent or region by name, or one site.
struct ExitScope {
  enum class Kind : std::uint8_t { Auto, Continent, Region, FixedPop };
  Kind kind = Kind::Auto;
  std::string name;       // Continent, Region
  std::uint32_t pop = 0;  // FixedPop

  [[nodiscard]] static ExitScope automatic() { return {}; }
  [[nodiscard]] static ExitScope continent(std::string n) { return {Kind::Continent, std::move(n), 0}; }
  [[nodiscard]] static ExitScope region(std::string n) { return {Kind::Region, std::move(n), 0}; }
  [[nodiscard]] static ExitScope fixed_pop(std::uint32_t p) { return {Kind::FixedPop, {}, p}; }
  friend bool operator==(const ExitScope&, const ExitScope&) = default;
};

/// Auto; a continent or region whose name, trimmed, is 1..=32 bytes of ASCII letters, digits, "-" and "_";
/// a fixed site other than 0.
[[nodiscard]] bool validate_exit_scope(const ExitScope& s) noexcept;

using domain::DualRouteMode;

/// Which adapter a second path may use: none, the best other one, or a named one.
struct MultiInternetMode {
  enum class Kind : std::uint8_t { Off, Auto, Interface };
  Kind kind = Kind::Off;
  std::string interface_name;  // Interface

  [[nodiscard]] static MultiInternetMode off() { return {}; }
  [[nodiscard]] static MultiInternetMode automatic() { return {Kind::Auto, {}}; }
  [[nodiscard]] static MultiInternetMode interface(std::string name) { return {Kind::Interface, std::move(name)}; }
  friend bool operator==(const MultiInternetMode&, const MultiInternetMode&) = default;
};

// "auto" | {"continent": text} | {"region": text} | {"fixed_pop": u32}
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, ExitScope& out);
void write_json(json::JsonWriter& w, const ExitScope& v);
void debug_print(DebugFmt& f, const ExitScope& v);  // Auto, Continent("EU"), Region("EU"), FixedPop(7)

void debug_print(DebugFmt& f, DualRouteMode v);  // Off, Adaptive, Always

// "off" | "auto" | {"interface": text}
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, MultiInternetMode& out);
void write_json(json::JsonWriter& w, const MultiInternetMode& v);
void debug_print(DebugFmt& f, const MultiInternetMode& v);  // Off, Auto, Interface("eth0")

// ---- Connection ids -------------------------------------------------------------------------------------

/// Exactly 16 lower-case hexadecimal digits, zero-padded, no prefix.
[[nodiscard]] std::string format_connection_id(std::uint64_t id);

/// Trims white space, strips every leading "0x", then takes 1..=16 hexadecimal digits of either case with one
/// optional leading "+". Errors: "connection_id must be 1..=16 hex digits", "invalid digit found in string".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_connection_id(std::string_view text);

/// JSON reader of a connection-id text: a string (else the type error), then parse_connection_id.
[[nodiscard]] json::JsonStatus read_connection_id(const json::JsonValue& v, std::uint64_t& out);
void write_connection_id(json::JsonWriter& w, std::uint64_t id);
/// Printed form of a connection id: ConnectionId(decimal).
void print_connection_id(DebugFmt& f, std::uint64_t id);

// ---- Addresses --------------------------------------------------------------------------------------------

using Ipv4Octets = std::array<std::uint8_t, 4>;

/// "a.b.c.d" without port: four decimal parts 0..=255, a part of more than one digit does not start with 0.
[[nodiscard]] std::optional<Ipv4Octets> parse_ipv4_text(std::string_view text);
[[nodiscard]] std::string format_ipv4_text(const Ipv4Octets& a);

/// Dotted-quad IPv4 text without port (written by write_json below).
[[nodiscard]] json::JsonStatus read_ipv4_text(const json::JsonValue& v, Ipv4Octets& out);

// A secret member that a request or reply carries on purpose: read as a string, written as its text.
[[nodiscard]] json::JsonStatus read_secret(const json::JsonValue& v, SecretString& out);
void write_secret(json::JsonWriter& w, const SecretString& s);

}  // namespace tervik::ipc

// The JSON forms of values whose types are not the pipe's own live with the JSON readers and writers, where lookup
// by argument finds them.
namespace tervik::json {

// "off" | "adaptive" | "always"
[[nodiscard]] JsonStatus read_json(const JsonValue& v, domain::DualRouteMode& out);
void write_json(JsonWriter& w, domain::DualRouteMode v);

/// A socket-address text ("invalid socket address syntax" when it does not parse; "socket address" expected
/// for other kinds).
[[nodiscard]] JsonStatus read_json(const JsonValue& v, SocketAddress& out);
void write_json(JsonWriter& w, const SocketAddress& a);

/// Dotted-quad IPv4 text without port.
void write_json(JsonWriter& w, const ipc::Ipv4Octets& a);

}  // namespace tervik::json
