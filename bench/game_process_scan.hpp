#pragma once
// Whether the game already runs: a scan of /proc for a process whose executable is the game. Its sockets would
// predate the capture, which the field test's person must be told.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/process_list.hpp"

namespace tervik::bench {

/// True when `exe_name` names `game`, ASCII case ignored: the same name, or a name of exactly 15 bytes (the
/// kernel's cut of a process name, what the scan reports when the image cannot be read) that `game` starts with.
[[nodiscard]] bool is_game_process_name(std::string_view exe_name, std::string_view game);
/// The first entry whose executable names `game`.
[[nodiscard]] std::optional<std::uint32_t> find_game_process(std::span<const platform::ProcessEntry> processes,
                                                             std::string_view game);
/// The same over this machine's process table; none when /proc cannot be read.
[[nodiscard]] std::optional<std::uint32_t> scan_for_game(std::string_view game);

}  // namespace tervik::bench
