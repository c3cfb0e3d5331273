#include "client/game_detection.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "client/builtin_catalog.hpp"
#include "common/ascii_case.hpp"
#include "common/utf8.hpp"
#include "json/writer.hpp"
#include "platform/process_list.hpp"

namespace tervik::client {
namespace {

constexpr std::array<std::string_view, 3> kLauncherExclusions = {"steamwebhelper.exe", "explorer.exe", "steam.exe"};
constexpr std::string_view kDedicatedMarker = "-dedicated";
constexpr std::string_view kSteamLibraryOrigin = "steamapps\\common";
constexpr std::size_t kMaxCmdline = 65'600;

bool is_catalog_executable(std::string_view lower_name) {
  for (const auto& g : kBuiltinGames) {
    for (const auto exe : g.executables) {
      if (exe == lower_name) return true;
    }
  }
  return false;
}

std::string last_component(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// /proc/<pid>/cmdline split at its NUL bytes, the program name left out.
std::vector<std::string> read_args(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text;
  text.resize(kMaxCmdline);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      if (i > start || i < text.size()) args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

bool is_game_candidate(const ObservedProcess& p) {
  const std::string name = ascii_lower(p.exe_name);
  for (const auto excluded : kLauncherExclusions) {
    if (name == excluded) return false;
  }
  for (const auto& arg : p.args) {
    const std::string_view trimmed = is_valid_utf8(arg) ? trim_white_space(arg) : std::string_view(arg);
    if (ascii_lower(trimmed) == kDedicatedMarker) return false;
  }
  if (p.image_path) {
    const std::string path = ascii_lower(to_utf8_lossy(*p.image_path));
    if (path.find(kSteamLibraryOrigin) != std::string::npos) return true;
    // A native install has no ".exe" and uses '/': the catalog's own install paths stand in for it.
    for (const auto& g : kBuiltinGames) {
      for (const auto origin : g.expected_origins) {
        if (!origin.empty() && path.ends_with(origin) &&
            (path.size() == origin.size() || path[path.size() - origin.size() - 1] == '/')) {
          return true;
        }
      }
    }
  }
  return name.size() >= 4 && name.ends_with(".exe");
}

std::vector<DetectedGame> match_running_games(std::vector<ObservedProcess> processes) {
  std::vector<DetectedGame> out;
  for (const auto& game : kBuiltinGames) {
    std::vector<const ObservedProcess*> selected;
    for (const auto& p : processes) {
      const std::string name = ascii_lower(p.exe_name);
      const std::string image_name = p.image_path ? ascii_lower(last_component(to_utf8_lossy(*p.image_path))) : "";
      for (const auto exe : game.executables) {
        if (exe == name || exe == image_name) {
          selected.push_back(&p);
          break;
        }
      }
    }
    std::stable_sort(selected.begin(), selected.end(), [](auto* a, auto* b) { return a->pid < b->pid; });
    selected.erase(std::unique(selected.begin(), selected.end(), [](auto* a, auto* b) { return a->pid == b->pid; }),
                   selected.end());
    if (selected.empty()) {
      out.push_back({std::string(game.id), std::string(game.name), std::nullopt, std::nullopt, std::nullopt});
    }
    for (const auto* p : selected) {
      out.push_back({std::string(game.id), std::string(game.name), p->pid, std::string("Native"), std::nullopt});
    }
  }
  return out;
}

std::vector<ObservedProcess> scan_running_games() {
  std::vector<ObservedProcess> out;
  auto snapshot = platform::snapshot_processes();
  if (!snapshot) return out;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& entry : *snapshot) {
    if (entry.pid <= 4 || entry.pid == self) continue;
    ObservedProcess p{.exe_name = entry.exe_name, .pid = entry.pid};
    if (auto image = platform::open_process_image_path(entry.pid)) p.image_path = image->path;
    if (is_catalog_executable(ascii_lower(entry.exe_name))) p.args = read_args(entry.pid);
    if (is_game_candidate(p)) out.push_back(std::move(p));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<DetectedGame>, std::string>> detect_running_games(ClientContext& ctx) {
  try {
    co_return co_await ctx.blocking.run_blocking([] { return match_running_games(scan_running_games()); });
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(kDetectionFailed));
  }
}

std::string detected_games_json(const std::vector<DetectedGame>& games) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& g : games) {
    w.begin_object();
    w.key("id");
    w.value(g.id);
    w.key("name");
    w.value(g.name);
    w.key("pid");
    if (g.pid)
      w.value(static_cast<std::uint64_t>(*g.pid));
    else
      w.null();
    w.key("runner");
    if (g.runner)
      w.value(*g.runner);
    else
      w.null();
    w.key("platform_note");
    if (g.platform_note)
      w.value(*g.platform_note);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace tervik::client
