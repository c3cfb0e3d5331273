#include "client/web_data_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <vector>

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

std::optional<std::filesystem::path> choose_web_data_folder(const Environment& env) {
  std::vector<std::filesystem::path> candidates;
  if (auto given = read_set_var(env, "TERVIK_UI_DATA_FOLDER")) candidates.emplace_back(*given);
  if (auto data = read_set_var(env, "XDG_DATA_HOME")) {
    candidates.push_back(std::filesystem::path(*data) / kAppIdentifier);
  } else if (auto home = read_set_var(env, "HOME")) {
    candidates.push_back(std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier);
  }
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) candidates.push_back(temp / kAppIdentifier);
  for (const auto& c : candidates) {
    if (probe_writable_folder(c)) return c;
  }
  return std::nullopt;
}

}  // namespace tervik::client
