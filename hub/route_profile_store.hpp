#pragma once
// The route profiles: one per game that automatic routing may handle, each with its switch, its preferences and
// the route status that route status keeps current. The switch and the preferences survive restarts in two files
// per profile in the base folder: "<id>-routing.enabled" (its existence is the switch) and "<id>-prefs.json".
//
// The list of profiles is fixed when the store is built and read without a lock. Each profile's state has its
// own lock, held only to copy or update it (and, for the two set operations, while their file is written, so
// two updates of one profile persist in the order they changed the state); no operation holds two at once.
// After a change the profile's change signal is published with the lock released.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "hub/change_signal.hpp"
#include "hub/route_prefs_file.hpp"
#include "hub/route_profile_service.hpp"
#include "hub/route_profile_settings.hpp"
#include "ipc/route_profile.hpp"

namespace tervik::hub {

/// A profile's state: the summary's members without the profile id.
struct RouteProfileState {
  bool enabled = false;
  std::string mode = "direct";
  std::string reason = "cold_cache";
  std::optional<std::string> scope;
  std::optional<std::uint64_t> observed_at_ms;
  std::optional<ipc::RouteProfileDiagnostics> diagnostics;
  ipc::EffectiveRoute effective;
  PersistedPrefs prefs;  // dual_route is true exactly when dual_route_mode is not off
  std::uint64_t sticky_direct_flows = 0;
};

/// Replaces the stored route only by one that differs in more than since_ms, so since_ms keeps the instant of
/// the last real change. The caller holds the profile's lock.
void store_route_plan(RouteProfileState& state, ipc::EffectiveRoute route);

struct RouteProfileEntry {
  std::string id;
  /// Both absent when the id is not 1 to 64 of ASCII letters, digits and "-", or there is no base folder.
  std::optional<std::filesystem::path> enabled_path;
  std::optional<std::filesystem::path> prefs_path;
  std::mutex mutex;
  RouteProfileState state;  // guarded by mutex
  ChangeSignal changed;
};

/// True for 1 to 64 characters, each an ASCII letter, digit or "-": such an id can name the profile's files.
[[nodiscard]] bool is_storable_profile_id(std::string_view id) noexcept;

/// Loads one profile: its file paths, its stored preferences (the machine-wide defaults when the file is
/// missing, unreadable or malformed; nothing is logged or rewritten) and its switch (off, with the reason
/// "automatic_routing_unavailable", while automatic routing is not offered).
[[nodiscard]] std::unique_ptr<RouteProfileEntry> load_route_profile(
    const std::optional<std::filesystem::path>& base_folder, const std::string& id,
    const RouteProfileSettings& settings, const Clock& clock);

class RouteProfileStore final : public RouteProfileService {
 public:
  /// Loads the ids in order, trimmed, each once, empty ones skipped; "cs2" when none is left. `clock` outlives
  /// the store.
  RouteProfileStore(const std::optional<std::filesystem::path>& base_folder, const std::vector<std::string>& ids,
                    RouteProfileSettings settings, const Clock& clock = SystemClock::instance());

  [[nodiscard]] const std::vector<std::string>& ids() const noexcept { return ids_; }
  /// The profile, or null for an unknown id.
  [[nodiscard]] RouteProfileEntry* find(std::string_view id) const;
  /// A copy of the profile's summary taken under its lock; none for an unknown id.
  [[nodiscard]] std::optional<ipc::RouteProfileSummary> summary(std::string_view id) const;

  // RouteProfileService. Error replies carry their text as code and message: "unknown_profile",
  // "invalid_preferences", "incompatible_client", "profile_storage_unavailable".
  [[nodiscard]] ipc::IpcResponse list_route_profiles() override;
  [[nodiscard]] ipc::IpcResponse get_route_profile(const std::string& profile_id) override;
  /// incompatible_client while automatic routing is not offered or for an unknown id;
  /// profile_storage_unavailable when the switch file cannot be named, written or removed (state unchanged).
  [[nodiscard]] ipc::IpcResponse set_route_profile(const std::string& profile_id, bool enabled) override;
  /// unknown_profile; invalid_preferences for an exit scope or interface name that fails its check (nothing
  /// changed). A failure to persist is logged as a warning and otherwise ignored: the new values stay in force.
  [[nodiscard]] ipc::IpcResponse set_route_preferences(const ipc::IpcRequest::SetRoutePreferences& request) override;

 private:
  [[nodiscard]] ipc::IpcResponse summary_reply(std::string_view id) const;

  RouteProfileSettings settings_;
  const Clock& clock_;
  std::vector<std::string> ids_;
  std::map<std::string, std::unique_ptr<RouteProfileEntry>, std::less<>> profiles_;
};

/// The error reply of a route-profile operation: `text` as code and message.
[[nodiscard]] ipc::IpcResponse route_profile_error(std::string_view text);

}  // namespace tervik::hub
