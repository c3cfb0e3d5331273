#pragma once
// The control-plane settings that the route-policy client is built from: read from the environment
// (normally filled from the credentials folder at start) and checked before any request is made.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/env.hpp"
#include "common/secure.hpp"

namespace tervik::control {

inline constexpr std::size_t kMinBearerLen = 32;
inline constexpr std::size_t kMaxBearerLen = 256;

/// What the control-plane client needs, checked. Printed forms never show the bearer.
struct ControlPlaneSettings {
  /// The control address as the URL parser normalised it (scheme https, a host, no credentials, no
  /// query, no fragment; a path is kept).
  std::string base_url;
  /// The host part of base_url.
  std::string host;
  SecretString bearer;
  /// The control CA's certificates in file order, each as DER: the client's trusted roots.
  std::vector<Bytes> control_roots;
  /// The same certificates as one PEM bundle, for clients that take a bundle.
  std::string control_roots_pem;
  /// TLS identity and relay CA for the relay sessions: paths kept as given, not opened here.
  std::string client_cert_file;
  std::string client_key_file;
  std::string relay_ca_file;
  /// Routing-table verifying keys (Ed25519) preset by TERVIK_ROUTING_TABLE_PUBKEYS; empty when the
  /// client is to fetch them from the control plane.
  std::vector<std::array<std::uint8_t, 32>> table_keys;
};

/// Reads and checks TERVIK_V2_CONTROL_URL, TERVIK_V2_CLIENT_CERT_FILE, TERVIK_V2_CLIENT_KEY_FILE,
/// TERVIK_V2_RELAY_CA_FILE, TERVIK_V2_BEARER_FILE (and that file), TERVIK_V2_CONTROL_CA_FILE (and that
/// file) and TERVIK_ROUTING_TABLE_PUBKEYS, at the moment of the call.
/// Returns nullopt when TERVIK_V2_CONTROL_URL is absent ("not configured"; no file is read).
/// Errors (the caller, the routing hub, stays without a client and tries again later; the bearer never
/// appears in a text): "environment variable not found", "environment variable was not valid unicode:
/// <quoted value>", "invalid control URL", a file's system error text, the URL parser's text,
/// "verified HTTPS control origin required", "invalid installation bearer", the PEM parser's text,
/// "empty control CA".
[[nodiscard]] std::expected<std::optional<ControlPlaneSettings>, std::string> read_control_plane_settings(
    const Environment& env);

/// Checks the control address and the bearer and loads the control CA; the errors of
/// read_control_plane_settings from the URL on.
[[nodiscard]] std::expected<ControlPlaneSettings, std::string> build_control_plane_client(
    std::string_view control_url, const SecretString& bearer, const std::string& control_ca_file,
    std::string client_cert_file, std::string client_key_file, std::string relay_ca_file);

/// An Ed25519 verifying key written as 64 hexadecimal digits (white space around it trimmed); small-order and
/// non-canonical points are refused. nullopt when the text is not such a key.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> parse_public_key_hex(std::string_view text);

/// True when the trimmed bearer is 32 to 256 bytes long and holds no white space (ASCII or Unicode) and no
/// control character.
[[nodiscard]] bool is_valid_installation_bearer(std::string_view bearer) noexcept;

}  // namespace tervik::control
