#include "hub/route_profile_store.hpp"

#include <unistd.h>
#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "hub/interface_medium.hpp"
#include "hub/log_target.hpp"

namespace tervik::hub {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUnknownProfile = "unknown_profile";
constexpr std::string_view kInvalidPreferences = "invalid_preferences";
constexpr std::string_view kIncompatibleClient = "incompatible_client";
constexpr std::string_view kStorageUnavailable = "profile_storage_unavailable";

// What the service writes into a switch file; only the file's existence is ever read.
constexpr std::string_view kSwitchContent = "2\n";

ByteSpan text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

ipc::EffectiveRoute idle_route(std::uint64_t since_ms, std::string reason) {
  ipc::EffectiveRoute r;
  r.mode = ipc::EffectiveRouteMode::Idle;
  r.since_ms = since_ms;
  r.reason = std::move(reason);
  return r;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

ipc::RouteProfileSummary summary_of(const std::string& id, const RouteProfileState& s) {
  ipc::RouteProfileSummary out;
  out.profile_id = id;
  out.enabled = s.enabled;
  out.mode = s.mode;
  out.reason = s.reason;
  out.scope = s.scope;
  out.observed_at_ms = s.observed_at_ms;
  out.diagnostics = s.diagnostics;
  out.effective = s.effective;
  out.exit_scope = s.prefs.exit_scope;
  out.dual_route = s.prefs.dual_route;
  out.dual_route_mode = s.prefs.dual_route_mode;
  out.multi_internet = s.prefs.multi_internet;
  out.sticky_direct_flows = s.sticky_direct_flows;
  return out;
}

bool is_acceptable_preference_name(const ipc::MultiInternetMode& m) {
  return m.kind != ipc::MultiInternetMode::Kind::Interface ||
         is_acceptable_interface_name(trim_white_space(m.interface_name));
}

}  // namespace

void store_route_plan(RouteProfileState& state, ipc::EffectiveRoute route) {
  if (state.effective == route) return;  // equal apart from since_ms: the stored instant stays
  state.effective = std::move(route);
}

bool is_storable_profile_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<RouteProfileEntry> load_route_profile(const std::optional<fs::path>& base_folder, const std::string& id,
                                                      const RouteProfileSettings& settings, const Clock& clock) {
  auto entry = std::make_unique<RouteProfileEntry>();
  entry->id = id;
  if (base_folder && is_storable_profile_id(id)) {
    entry->enabled_path = *base_folder / (id + "-routing.enabled");
    entry->prefs_path = *base_folder / (id + "-prefs.json");
  }

  std::optional<PersistedPrefs> stored;
  if (entry->prefs_path) {
    if (auto text = read_file_bytes(*entry->prefs_path)) {
      stored = parse_persisted_prefs(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
                                     settings.defaults);
    }
  }
  RouteProfileState& s = entry->state;
  s.prefs = stored.value_or(default_prefs(settings.defaults));

  std::string reason;
  if (!settings.route_policy_v2) {
    s.enabled = false;
    reason = "automatic_routing_unavailable";
  } else if (entry->enabled_path && is_regular_file_at(*entry->enabled_path)) {
    s.enabled = true;
    reason = "no_game_traffic";
  } else {
    s.enabled = false;
    reason = "profile_disabled";
  }
  s.effective = idle_route(clock.unix_ms(), std::move(reason));
  return entry;
}

RouteProfileStore::RouteProfileStore(const std::optional<fs::path>& base_folder, const std::vector<std::string>& ids,
                                     RouteProfileSettings settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  const auto insert = [&](std::string_view raw) {
    const std::string id(trim_white_space(raw));
    if (id.empty() || profiles_.contains(id)) return;
    ids_.push_back(id);
    profiles_.emplace(id, load_route_profile(base_folder, id, settings_, clock_));
  };
  for (const auto& id : ids) insert(id);
  if (ids_.empty()) insert("cs2");
}

RouteProfileEntry* RouteProfileStore::find(std::string_view id) const {
  const auto it = profiles_.find(id);
  return it == profiles_.end() ? nullptr : it->second.get();
}

std::optional<ipc::RouteProfileSummary> RouteProfileStore::summary(std::string_view id) const {
  RouteProfileEntry* e = find(id);
  if (!e) return std::nullopt;
  std::lock_guard lock(e->mutex);
  return summary_of(e->id, e->state);
}

ipc::IpcResponse RouteProfileStore::summary_reply(std::string_view id) const {
  auto s = summary(id);
  if (!s) return route_profile_error(kUnknownProfile);
  return ipc::IpcResponse{ipc::IpcResponse::RouteProfile{std::move(*s)}};
}

ipc::IpcResponse RouteProfileStore::list_route_profiles() {
  ipc::IpcResponse::RouteProfiles out;
  for (const auto& id : ids_) {
    if (auto s = summary(id)) out.profiles.push_back(std::move(*s));  // one profile lock at a time
  }
  return ipc::IpcResponse{std::move(out)};
}

ipc::IpcResponse RouteProfileStore::get_route_profile(const std::string& profile_id) {
  return summary_reply(profile_id);
}

ipc::IpcResponse RouteProfileStore::set_route_profile(const std::string& profile_id, bool enabled) {
  RouteProfileEntry* e = find(profile_id);
  if (!settings_.route_policy_v2 || !e) return route_profile_error(kIncompatibleClient);
  if (!e->enabled_path) return route_profile_error(kStorageUnavailable);
  const fs::path& path = *e->enabled_path;
  {
    std::lock_guard lock(e->mutex);
    if (enabled) {
      if (auto written = write_file_through(path, with_suffix(path, ".tmp"), text_bytes(kSwitchContent)); !written) {
        log::warn(kLogTarget, "cannot write route profile switch",
                  {log::field("file", path.string()), log::field("error", file_error_text(written.error()))});
        return route_profile_error(kStorageUnavailable);
      }
      e->state.enabled = true;
      store_route_plan(e->state, idle_route(clock_.unix_ms(), "no_game_traffic"));
    } else {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const std::error_code ec(errno, std::generic_category());
        log::warn(kLogTarget, "cannot remove route profile switch",
                  {log::field("file", path.string()), log::field("error", file_error_text(ec))});
        return route_profile_error(kStorageUnavailable);
      }
      RouteProfileState& s = e->state;
      s.enabled = false;
      s.mode = "direct";
      s.reason = "profile_disabled";
      s.scope.reset();
      s.observed_at_ms.reset();
      s.diagnostics.reset();
      store_route_plan(s, idle_route(clock_.unix_ms(), "profile_disabled"));
    }
  }
  e->changed.publish();
  return summary_reply(profile_id);
}

ipc::IpcResponse RouteProfileStore::set_route_preferences(const ipc::IpcRequest::SetRoutePreferences& r) {
  RouteProfileEntry* e = find(r.profile_id);
  if (!e) return route_profile_error(kUnknownProfile);
  if (r.exit_scope && !ipc::validate_exit_scope(*r.exit_scope)) return route_profile_error(kInvalidPreferences);
  if (r.multi_internet && !is_acceptable_preference_name(*r.multi_internet)) {
    return route_profile_error(kInvalidPreferences);
  }
  {
    std::lock_guard lock(e->mutex);
    PersistedPrefs& p = e->state.prefs;
    if (r.exit_scope) p.exit_scope = *r.exit_scope;  // checked trimmed, kept as received
    if (r.dual_route_mode) {
      p.dual_route_mode = *r.dual_route_mode;
      p.dual_route = p.dual_route_mode != domain::DualRouteMode::Off;
    } else if (r.dual_route) {
      p.dual_route = *r.dual_route;
      p.dual_route_mode = p.dual_route ? domain::DualRouteMode::Always : domain::DualRouteMode::Off;
    }
    if (r.multi_internet) {
      p.multi_internet = *r.multi_internet;
      if (p.multi_internet.kind == ipc::MultiInternetMode::Kind::Interface) {
        p.multi_internet.interface_name = std::string(trim_white_space(p.multi_internet.interface_name));
      }
    }
    if (e->prefs_path) {
      // Written under the lock so that two updates of one profile persist in the order they were made. A
      // failure leaves the new values in force until the next start, which reads the file again.
      const fs::path& path = *e->prefs_path;
      const std::string json = persisted_prefs_json(p);
      if (auto written = write_file_through(path, with_suffix(path, ".tmp"), text_bytes(json)); !written) {
        log::warn(kLogTarget, "cannot persist route preferences",
                  {log::field("file", path.string()), log::field("error", file_error_text(written.error()))});
      }
    }
  }
  e->changed.publish();
  return summary_reply(r.profile_id);
}

ipc::IpcResponse route_profile_error(std::string_view text) {
  ipc::IpcResponse::Error e;
  e.code = std::string(text);
  e.message = std::string(text);
  return ipc::IpcResponse{std::move(e)};
}

}  // namespace tervik::hub
