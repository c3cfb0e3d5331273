#pragma once
// Where the window's web engine keeps the page's browser profile (cache, storage). The client is sometimes
// started where the usual folder cannot be written (a root shell, a read-only home) or under another account
// than the desktop's user (through pkexec or sudo), so before the window exists it picks a folder that really
// takes a file, preferring the desktop user's own, and otherwise leaves the engine its own default.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"

namespace tervik::client {

inline constexpr std::string_view kAppIdentifier = "com.halvora.ui";
/// Inside a data folder: the engine's browser data (created and probed) and its cache (probed when present).
inline constexpr std::string_view kProfileDataFolder = "data";
inline constexpr std::string_view kProfileCacheFolder = "cache";

/// An account of this machine as the user database gives it.
struct Account {
  std::string name;
  std::filesystem::path home;
  uid_t uid = 0;
  gid_t gid = 0;
};

/// What the choice reads of the machine besides the environment; tests give their own.
struct AccountSource {
  uid_t effective_uid = 0;
  std::function<std::optional<Account>(uid_t)> by_uid;
  /// The real machine: geteuid() and the user database.
  [[nodiscard]] static AccountSource system();
};

/// One candidate: the folder handed to the engine, and the base folder it was made from (none for a folder
/// given as it is). `owner` is set for a folder below the desktop user's home while running as another account:
/// it must already hold the base, and what is created in it is handed to that user.
struct DataFolderCandidate {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> base;
  std::optional<Account> owner;
};

/// True when `folder` can be created (with its parents), listed, and take a new file; the probe file is
/// removed again whatever happened.
[[nodiscard]] bool probe_writable_folder(const std::filesystem::path& folder);

/// True when `folder` and its engine data subfolder pass `probe_writable_folder`, and its cache subfolder
/// either does not exist or passes it too (a missing cache folder is not created). Stops at the first failure.
[[nodiscard]] bool is_usable_data_folder(const std::filesystem::path& folder);

/// BASE/.local/share of a user's home, or none for a name that is not a plain name (empty after trimming,
/// "." or "..", or holding "/", ":", "\" or NUL) or a home that is not an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> user_local_data_path(const Account& user);

/// Appends {base/com.halvora.ui, base} unless that folder is listed already.
void add_data_folder_candidate(std::vector<DataFolderCandidate>& list, const std::filesystem::path& base,
                               std::optional<Account> owner = std::nullopt);

/// The desktop's user when this program runs under another account: the account of PKEXEC_UID, else of
/// SUDO_UID, when that names a known account other than the effective one. None otherwise.
[[nodiscard]] std::optional<Account> other_desktop_user(const Environment& env, const AccountSource& accounts);

/// Every candidate in the order they are tried, without repeats:
///  - the desktop user's own (run under another account): that user's ~/.local/share/com.halvora.ui, then
///    PUBLIC/Halvora/com.halvora.ui when PUBLIC is set, then ProgramData/Halvora/com.halvora.ui when
///    ProgramData is set;
///  - else the process's own: TERVIK_UI_DATA_FOLDER as given, then XDG_DATA_HOME (or HOME/.local/share) with
///    the identifier;
///  - then the fallbacks: the effective account's ~/.local/share, the temporary folder and PUBLIC/Halvora, each
///    with the identifier.
[[nodiscard]] std::vector<DataFolderCandidate> data_folder_candidates(const Environment& env,
                                                                      const AccountSource& accounts);

/// The first candidate that is usable. A candidate below the desktop user's home is taken only when its base
/// folder exists already (nothing is created in a home folder that lacks it) and none of its folders is a
/// symbolic link; the folders made there are handed to that user. nullopt when none is usable. Never fails.
[[nodiscard]] std::optional<std::filesystem::path> choose_web_data_folder(const Environment& env,
                                                                          const AccountSource& accounts);
[[nodiscard]] std::optional<std::filesystem::path> choose_web_data_folder(const Environment& env);

}  // namespace tervik::client
