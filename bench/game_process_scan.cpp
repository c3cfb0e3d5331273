#include "bench/game_process_scan.hpp"

namespace tervik::bench {

namespace {

constexpr std::size_t kCutNameLength = 15;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_game_process_name(std::string_view exe_name, std::string_view game) {
  if (exe_name.empty()) return false;
  if (equal_ignoring_case(exe_name, game)) return true;
  return exe_name.size() == kCutNameLength && game.size() > kCutNameLength &&
         equal_ignoring_case(exe_name, game.substr(0, kCutNameLength));
}

std::optional<std::uint32_t> find_game_process(std::span<const platform::ProcessEntry> processes,
                                               std::string_view game) {
  for (const auto& p : processes) {
    if (is_game_process_name(p.exe_name, game)) return p.pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> scan_for_game(std::string_view game) {
  const auto processes = platform::snapshot_processes();
  if (!processes) return std::nullopt;
  return find_game_process(*processes, game);
}

}  // namespace tervik::bench
