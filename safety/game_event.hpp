#pragma once
// The game watch's events and the identity of one process instance.
#include <cstdint>
#include <functional>
#include <string>

namespace tervik::safety {

/// One process instance: pids are reused, the start tick count (since boot) tells instances apart.
struct ProcessKey {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
};

struct ProcessKeyHash {
  std::size_t operator()(const ProcessKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.start_ticks * 0x9E3779B97F4A7C15ULL ^ k.pid);
  }
};

/// A game process was found (Started) or ended or stopped matching its game (Exited). One process that
/// matches several games has one event of each kind per game.
struct GameEvent {
  enum class Kind : std::uint8_t { Started, Exited };
  Kind kind = Kind::Started;
  std::uint32_t pid = 0;
  std::string profile;           // the game id of the matching rules
  std::string exe;               // Started only: the image path
  std::uint64_t created_at = 0;  // creation time, 100-ns units since 1601-01-01 UTC
  friend bool operator==(const GameEvent&, const GameEvent&) = default;
};

}  // namespace tervik::safety
