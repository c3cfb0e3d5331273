#include "catalog/compiled_profiles.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "json/reader.hpp"

namespace tervik::catalog {
namespace {

constexpr std::string_view kCompiledProfiles = R"json([
  {
    "id": "cs2",
    "name": "Counter-Strike 2",
    "app_id": 730,
    "executables": ["cs2", "cs2.exe"],
    "version": 1,
    "expected_origins": [
      "steamapps/common/counter-strike global offensive/game/bin/win64/cs2.exe",
      "steamapps/common/counter-strike global offensive/game/bin/linuxsteamrt64/cs2"
    ],
    "transport": "udp4",
    "modes": ["community", "sdr", "unknown"],
    "exclude_ports": [0, 53, 80, 443, 853],
    "preserve_egress": true
  }
]
)json";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view compiled_game_profiles_text() noexcept {
  return kCompiledProfiles;
}

std::expected<std::vector<GameProfile>, std::string> parse_game_profile_list(std::string_view text) {
  const auto doc = json::parse_json(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  std::vector<GameProfile> list;
  if (auto r = read_json(*doc, list); !r) return std::unexpected(r.error().to_string());
  return list;
}

std::span<const GameProfile> compiled_game_profiles() {
  // A function-local static: the language makes concurrent first callers wait for the one initialisation.
  static const std::vector<GameProfile> list = [] {
    auto parsed = parse_game_profile_list(kCompiledProfiles);
    if (!parsed) {
      std::fprintf(stderr, "fatal: compiled game profiles: %s\n", parsed.error().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return list;
}

std::string compiled_game_id(std::string_view name, std::span<const GameProfile> profiles) {
  for (const auto& p : profiles) {
    if (p.id == name || equals_ignoring_ascii_case(p.name, name)) return p.id;
    for (const auto& exe : p.executables) {
      if (equals_ignoring_ascii_case(exe, name)) return p.id;
    }
  }
  return std::string(name);
}

std::string compiled_game_id(std::string_view name) {
  return compiled_game_id(name, compiled_game_profiles());
}

}  // namespace tervik::catalog
