#include "client/web_data_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "common/utf8.hpp"

namespace tervik::client {
namespace {

std::atomic<unsigned long> probe_counter{0};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool probe_writable_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return false;
  ::closedir(listing);
  const std::filesystem::path probe =
      folder / (".tervik-write-probe-" + std::to_string(::getpid()) + "-" + std::to_string(probe_counter++));
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = write_all(fd, "ok");
    ok = ::close(fd) == 0 && ok;
  }
  std::filesystem::remove(probe, ec);
  return ok;
}

bool is_usable_data_folder(const std::filesystem::path& folder) {
  if (!probe_writable_folder(folder) || !probe_writable_folder(folder / kProfileDataFolder)) return false;
  const std::filesystem::path cache = folder / kProfileCacheFolder;
  std::error_code ec;
  return !std::filesystem::exists(std::filesystem::symlink_status(cache, ec)) || probe_writable_folder(cache);
}

std::optional<std::filesystem::path> user_local_data_path(const Account& user) {
  const std::string_view name = trim_white_space(user.name);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos) return std::nullopt;
  if (!user.home.is_absolute()) return std::nullopt;
  return user.home / ".local" / "share";
}

void add_data_folder_candidate(std::vector<DataFolderCandidate>& list, const std::filesystem::path& base,
                               std::optional<Account> owner) {
  const std::filesystem::path folder = (base / kAppIdentifier).lexically_normal();
  for (const auto& c : list) {
    if (c.folder.lexically_normal() == folder) return;
  }
  list.push_back({base / kAppIdentifier, base, std::move(owner)});
}

std::optional<Account> other_desktop_user(const Environment& env, const AccountSource& accounts) {
  for (const std::string_view var : {"PKEXEC_UID", "SUDO_UID"}) {
    const auto text = read_set_var(env, var);
    if (!text) continue;
    const auto uid = parse_unsigned_decimal(*text, std::numeric_limits<uid_t>::max() - 1);
    if (!uid || *uid == accounts.effective_uid) return std::nullopt;
    return accounts.by_uid ? accounts.by_uid(static_cast<uid_t>(*uid)) : std::nullopt;
  }
  return std::nullopt;
}

std::vector<DataFolderCandidate> data_folder_candidates(const Environment& env, const AccountSource& accounts) {
  std::vector<DataFolderCandidate> list;
  const auto publics = read_set_var(env, "PUBLIC");
  if (const auto desktop = other_desktop_user(env, accounts)) {
    if (auto own = user_local_data_path(*desktop)) add_data_folder_candidate(list, *own, desktop);
    if (publics) add_data_folder_candidate(list, std::filesystem::path(*publics) / "Halvora");
    if (auto shared = read_set_var(env, "ProgramData"))
      add_data_folder_candidate(list, std::filesystem::path(*shared) / "Halvora");
  } else {
    if (auto given = read_set_var(env, "TERVIK_UI_DATA_FOLDER")) list.push_back({*given, std::nullopt, std::nullopt});
    if (auto data = read_set_var(env, "XDG_DATA_HOME")) {
      add_data_folder_candidate(list, *data);
    } else if (auto home = read_set_var(env, "HOME")) {
      add_data_folder_candidate(list, std::filesystem::path(*home) / ".local" / "share");
    }
  }
  if (accounts.by_uid) {
    if (const auto self = accounts.by_uid(accounts.effective_uid)) {
      if (auto own = user_local_data_path(*self)) add_data_folder_candidate(list, *own);
    }
  }
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) add_data_folder_candidate(list, temp);
  if (publics) add_data_folder_candidate(list, std::filesystem::path(*publics) / "Halvora");
  return list;
}

namespace {

bool is_link(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec));
}

// A folder in the desktop user's home, while this program runs as another account: taken only where that
// user's data folder exists, never through a link that user could point elsewhere, and left owned by them so
// their own next start can use it.
bool take_in_users_home(const DataFolderCandidate& c) {
  std::error_code ec;
  if (!c.base || !std::filesystem::is_directory(*c.base, ec)) return false;
  const std::filesystem::path inside[] = {c.folder, c.folder / kProfileDataFolder, c.folder / kProfileCacheFolder};
  for (const auto& p : inside) {
    if (is_link(p)) return false;
  }
  if (!is_usable_data_folder(c.folder)) return false;
  for (const auto& p : inside) {
    if (is_link(p)) return false;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)) &&
        ::lchown(p.c_str(), c.owner->uid, c.owner->gid) != 0 && errno != EPERM) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> choose_web_data_folder(const Environment& env, const AccountSource& accounts) {
  for (const auto& c : data_folder_candidates(env, accounts)) {
    if (c.owner ? take_in_users_home(c) : is_usable_data_folder(c.folder)) return c.folder;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> choose_web_data_folder(const Environment& env) {
  return choose_web_data_folder(env, AccountSource::system());
}

AccountSource AccountSource::system() {
  AccountSource out;
  out.effective_uid = ::geteuid();
  out.by_uid = [](uid_t uid) -> std::optional<Account> {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return Account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : "", found->pw_uid,
                   found->pw_gid};
  };
  return out;
}

}  // namespace tervik::client
