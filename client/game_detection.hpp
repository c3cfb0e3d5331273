#pragma once
// Finds the client's catalog games among the running processes, without asking the service.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "client/client_context.hpp"

namespace tervik::client {

inline constexpr std::string_view kDetectionFailed = "Falha na detecção de processos";

struct DetectedGame {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> runner;  // "Native" for a running process
  std::optional<std::string> platform_note;
  friend bool operator==(const DetectedGame&, const DetectedGame&) = default;
};

/// One process as a scan saw it.
struct ObservedProcess {
  std::string exe_name;
  std::vector<std::string> args;  // read only for names the catalog lists
  std::optional<std::string> image_path;
  std::uint32_t pid = 0;
};

/// Whether one process may be a game: never a launcher or a dedicated server; a game when its image path
/// lies in a Steam library ("steamapps\common", or the end of a catalog game's native install path), or its
/// name ends with ".exe".
[[nodiscard]] bool is_game_candidate(const ObservedProcess& p);
/// Per catalog game, in catalog order: its candidates by ascending pid, or the game alone with no pid.
[[nodiscard]] std::vector<DetectedGame> match_running_games(std::vector<ObservedProcess> processes);
/// This machine's processes (pids 0..4 and our own left out); blocking.
[[nodiscard]] std::vector<ObservedProcess> scan_running_games();
/// The scan and the match on the blocking pool.
boost::asio::awaitable<std::expected<std::vector<DetectedGame>, std::string>> detect_running_games(ClientContext& ctx);
[[nodiscard]] std::string detected_games_json(const std::vector<DetectedGame>& games);

}  // namespace tervik::client
