#pragma once
// How a game's sessions pick the interface of their second relay path. The routing hub makes one per game
// from the game's profile and hands it to the capture registry; capture keeps it with the game and asks it on
// each supervision pass, never looking inside.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "intercept/session_seams.hpp"

namespace tervik::intercept {

/// The interface a second path binds to.
struct SecondaryInterface {
  std::uint32_t if_index = 0;  // 0: known by address only
  std::optional<std::string> name;
  friend bool operator==(const SecondaryInterface&, const SecondaryInterface&) = default;
};

class SecondaryPathPreference {
 public:
  virtual ~SecondaryPathPreference() = default;
  /// The interface for the second path of sessions whose primary uses the default route's interface `primary`;
  /// none when the game keeps to one path or no adapter fits. Asks the system for its adapters: call it from
  /// supervision, never from the packet path.
  [[nodiscard]] virtual std::optional<SecondaryInterface> choose_secondary(const RouteInterface& primary) const = 0;
};

/// One routed process's session with the second interface chosen for it.
struct PathMatch {
  SessionHandle session;
  std::optional<SecondaryInterface> secondary;
};

}  // namespace tervik::intercept
