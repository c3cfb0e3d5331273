#include "control/settings.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "common/atomic_file.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "control/pem_and_url.hpp"

namespace tervik::control {
namespace {

// A required variable holding a path or URL text: present and valid UTF-8; kept as it is.
std::expected<std::string, std::string> required_var(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value) return std::unexpected(std::string("environment variable not found"));
  if (!is_valid_utf8(*value))
    return std::unexpected("environment variable was not valid unicode: " + quote_text(*value));
  return std::move(*value);
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> parse_public_key_hex(std::string_view text) {
  std::array<std::uint8_t, 32> key{};
  if (!from_hex_into(trim_white_space(text), key)) return std::nullopt;
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::nullopt;
  return key;
}

bool is_valid_installation_bearer(std::string_view bearer) noexcept {
  if (!is_valid_utf8(bearer)) return false;
  const std::string_view t = trim_white_space(bearer);
  // A control character would end or forge the header line the bearer is sent in.
  const bool has_control =
      std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  return t.size() >= kMinBearerLen && t.size() <= kMaxBearerLen && !contains_white_space(t) && !has_control;
}

std::expected<ControlPlaneSettings, std::string> build_control_plane_client(
    std::string_view control_url, const SecretString& bearer, const std::string& control_ca_file,
    std::string client_cert_file, std::string client_key_file, std::string relay_ca_file) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  const std::string url_text(control_url);
  // Any scheme parses, so that a wrong one is reported by the origin rule below, not by the parser.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, url_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));

  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  const auto user = url_part(url.get(), CURLUPART_USER);
  const bool origin_ok = scheme == "https" && host && !host->empty() && (!user || user->empty()) &&
                         !url_part(url.get(), CURLUPART_PASSWORD) && !url_part(url.get(), CURLUPART_QUERY) &&
                         !url_part(url.get(), CURLUPART_FRAGMENT);
  if (!origin_ok) return std::unexpected(std::string("verified HTTPS control origin required"));

  if (!is_valid_installation_bearer(bearer.expose()))
    return std::unexpected(std::string("invalid installation bearer"));

  const auto bundle = read_file_bytes(control_ca_file);
  if (!bundle) return std::unexpected(file_error_text(bundle.error()));
  auto roots = pem_certificates(*bundle);
  if (!roots) return std::unexpected(roots.error());
  if (roots->empty()) return std::unexpected(std::string("empty control CA"));

  ControlPlaneSettings s;
  s.base_url = url_part(url.get(), CURLUPART_URL).value_or(url_text);
  s.host = *host;
  s.bearer = SecretString(std::string(trim_white_space(bearer.expose())));
  s.control_roots_pem = pem_text(*roots);
  s.control_roots = std::move(*roots);
  s.client_cert_file = std::move(client_cert_file);
  s.client_key_file = std::move(client_key_file);
  s.relay_ca_file = std::move(relay_ca_file);
  return s;
}

std::expected<std::optional<ControlPlaneSettings>, std::string> read_control_plane_settings(const Environment& env) {
  const auto control_url = env.get("TERVIK_V2_CONTROL_URL");
  if (!control_url) return std::optional<ControlPlaneSettings>{};

  auto cert = required_var(env, "TERVIK_V2_CLIENT_CERT_FILE");
  if (!cert) return std::unexpected(cert.error());
  auto key = required_var(env, "TERVIK_V2_CLIENT_KEY_FILE");
  if (!key) return std::unexpected(key.error());
  auto relay_ca = required_var(env, "TERVIK_V2_RELAY_CA_FILE");
  if (!relay_ca) return std::unexpected(relay_ca.error());
  if (!is_valid_utf8(*control_url)) return std::unexpected(std::string("invalid control URL"));

  const auto bearer_file = required_var(env, "TERVIK_V2_BEARER_FILE");
  if (!bearer_file) return std::unexpected(bearer_file.error());
  auto bearer_text = read_file_text(*bearer_file);
  if (!bearer_text) return std::unexpected(file_error_text(bearer_text.error()));
  const SecretString bearer{std::string(trim_white_space(*bearer_text))};
  secure_wipe(bearer_text->data(), bearer_text->size());

  const auto ca_file = required_var(env, "TERVIK_V2_CONTROL_CA_FILE");
  if (!ca_file) return std::unexpected(ca_file.error());

  auto settings = build_control_plane_client(*control_url, bearer, *ca_file, std::move(*cert), std::move(*key),
                                             std::move(*relay_ca));
  if (!settings) return std::unexpected(settings.error());

  if (const auto keys = read_unicode_var(env, "TERVIK_ROUTING_TABLE_PUBKEYS")) {
    for (const std::string_view item : split_list_items(*keys)) {
      if (auto k = parse_public_key_hex(item)) settings->table_keys.push_back(*k);
    }
  }
  return std::optional<ControlPlaneSettings>(std::move(*settings));
}

}  // namespace tervik::control
