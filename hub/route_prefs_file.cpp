#include "hub/route_prefs_file.hpp"

#include <array>

#include "common/utf8.hpp"
#include "hub/interface_medium.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tervik::hub {
namespace {

constexpr std::array<std::string_view, 4> kMembers = {"exit_scope", "dual_route", "dual_route_mode", "multi_internet"};

// What the file holds, before the gaps are filled.
struct ReadPrefs {
  std::optional<ipc::ExitScope> exit_scope;
  std::optional<bool> dual_route;
  std::optional<domain::DualRouteMode> dual_route_mode;
  std::optional<ipc::MultiInternetMode> multi_internet;
};

template <class T>
bool read_into(const json::JsonValue& v, std::optional<T>& out) {
  T value{};
  if (!read_json(v, value)) return false;
  out = std::move(value);
  return true;
}

// Member `index` of kMembers; false refuses the file.
bool read_member(std::size_t index, const json::JsonValue& v, ReadPrefs& out) {
  switch (index) {
    case 0:
      return read_into(v, out.exit_scope);
    case 1:
      return read_into(v, out.dual_route);
    case 2:
      if (v.is_null()) return true;  // the one member that may be null: counts as left out
      return read_into(v, out.dual_route_mode);
    default:
      return read_into(v, out.multi_internet);
  }
}

std::optional<ReadPrefs> read_document(const json::JsonValue& doc) {
  ReadPrefs out;
  if (doc.kind() == json::JsonKind::Array) {
    if (doc.items().size() > kMembers.size()) return std::nullopt;
    for (std::size_t i = 0; i < doc.items().size(); ++i) {
      if (!read_member(i, doc.items()[i], out)) return std::nullopt;
    }
    return out;
  }
  if (doc.kind() != json::JsonKind::Object) return std::nullopt;
  std::array<bool, kMembers.size()> seen{};
  for (const auto& m : doc.members()) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (m.key != kMembers[i]) continue;
      if (seen[i]) return std::nullopt;
      seen[i] = true;
      if (!read_member(i, m.value, out)) return std::nullopt;
    }
  }
  return out;
}

}  // namespace

PersistedPrefs default_prefs(const PrefsDefaults& defaults) {
  PersistedPrefs p;
  p.exit_scope = ipc::ExitScope::automatic();
  p.dual_route_mode = defaults.dual_route_mode;
  p.dual_route = defaults.dual_route_mode != domain::DualRouteMode::Off;
  p.multi_internet = defaults.multi_internet;
  return p;
}

std::string persisted_prefs_json(const PersistedPrefs& prefs) {
  json::JsonWriter w;
  w.begin_object();
  w.key("exit_scope");
  write_json(w, prefs.exit_scope);
  w.key("dual_route");
  w.value(prefs.dual_route);
  w.key("dual_route_mode");
  write_json(w, prefs.dual_route_mode);
  w.key("multi_internet");
  write_json(w, prefs.multi_internet);
  w.end_object();
  return w.take();
}

std::optional<PersistedPrefs> parse_persisted_prefs(std::string_view text, const PrefsDefaults& defaults) {
  auto doc = json::parse_json(text);
  if (!doc) return std::nullopt;
  auto read = read_document(*doc);
  if (!read) return std::nullopt;

  PersistedPrefs p;
  p.exit_scope = read->exit_scope.value_or(ipc::ExitScope::automatic());
  const bool dual_route = read->dual_route.value_or(defaults.dual_route_mode != domain::DualRouteMode::Off);
  p.dual_route_mode =
      read->dual_route_mode.value_or(dual_route ? domain::DualRouteMode::Always : domain::DualRouteMode::Off);
  p.dual_route = p.dual_route_mode != domain::DualRouteMode::Off;
  p.multi_internet = read->multi_internet.value_or(defaults.multi_internet);

  if (!ipc::validate_exit_scope(p.exit_scope)) p.exit_scope = ipc::ExitScope::automatic();
  if (p.multi_internet.kind == ipc::MultiInternetMode::Kind::Interface &&
      !is_acceptable_interface_name(trim_white_space(p.multi_internet.interface_name))) {
    p.multi_internet = defaults.multi_internet;
  }
  return p;
}

}  // namespace tervik::hub
