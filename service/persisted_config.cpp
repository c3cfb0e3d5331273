#include "service/persisted_config.hpp"

#include <algorithm>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace tervik::service {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tervik_svc";

bool accepted_key(std::string_view key) {
  if (key.size() < 7 || !key.starts_with("TERVIK_")) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string path_text(const fs::path& p) {
  return to_utf8_lossy(p.native());
}

void set_if_absent(MapEnvironment& layer, std::string_view name, std::string_view value) {
  if (!layer.get(name)) (void)layer.set(name, value);
}

}  // namespace

std::vector<V2EnvSetting> parse_v2_env(std::string_view text) {
  std::vector<V2EnvSetting> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, (lf == std::string_view::npos ? text.size() : lf) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    const std::size_t eq = line.find('=');
    if (!line.empty() && !line.starts_with('#') && eq != std::string_view::npos) {
      const std::string_view key = trim_white_space(line.substr(0, eq));
      if (accepted_key(key)) out.push_back({std::string(key), std::string(trim_white_space(line.substr(eq + 1)))});
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

bool apply_persisted_v2_config(MapEnvironment& layer, const fs::path& v2_dir, const PersistedDefaults& defaults) {
  const fs::path cert = v2_dir / "client.pem";
  const fs::path key = v2_dir / "client.key";
  const fs::path bearer = v2_dir / "client.bearer";
  if (!is_regular_file_at(cert) || !is_regular_file_at(key) || !is_regular_file_at(bearer)) return false;

  const fs::path settings_file = v2_dir / "v2.env";
  if (auto text = read_file_text(settings_file)) {
    for (const auto& s : parse_v2_env(*text)) {
      if (layer.get(s.key)) continue;
      if (!layer.set(s.key, s.value)) {
        // The value itself may be a secret: only its key is named.
        log::warn(kTarget, "skipping persisted v2.env value the environment cannot hold",
                  {log::field("path", path_text(settings_file)), log::field("key", s.key)});
      }
    }
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    log::warn(kTarget, "failed to read persisted v2.env",
              {log::field("path", path_text(settings_file)), log::field("err", file_error_text(text.error()))});
  }

  const fs::path ca = v2_dir / "ca.pem";
  if (!is_regular_file_at(ca)) {
    const ByteSpan pem(reinterpret_cast<const std::uint8_t*>(defaults.ca_pem.data()), defaults.ca_pem.size());
    (void)write_file_atomically(ca, pem, 0644);
  }
  const fs::path cache = v2_dir / "catalog-cache";
  std::error_code ec;
  fs::create_directories(cache, ec);

  set_if_absent(layer, "TERVIK_ROUTE_POLICY_V2", "1");
  set_if_absent(layer, "TERVIK_V2_CONTROL_URL", defaults.control_url);
  set_if_absent(layer, "TERVIK_V2_CONTROL_CA_FILE", path_text(ca));
  set_if_absent(layer, "TERVIK_V2_RELAY_CA_FILE", path_text(ca));
  set_if_absent(layer, "TERVIK_V2_CLIENT_CERT_FILE", path_text(cert));
  set_if_absent(layer, "TERVIK_V2_CLIENT_KEY_FILE", path_text(key));
  set_if_absent(layer, "TERVIK_V2_BEARER_FILE", path_text(bearer));
  set_if_absent(layer, "TERVIK_CATALOG_ORIGIN", defaults.catalog_origin);
  set_if_absent(layer, "TERVIK_CATALOG_CA_FILE", path_text(ca));
  set_if_absent(layer, "TERVIK_CATALOG_CACHE", path_text(cache));
  set_if_absent(layer, "TERVIK_CATALOG_GAMES", defaults.catalog_games);
  set_if_absent(layer, "TERVIK_CATALOG_REGION", defaults.catalog_region);
  return true;
}

}  // namespace tervik::service
