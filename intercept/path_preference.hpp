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

/// The second-path choices of some preferences against one default route, made before the registry lock is taken:
/// a preference asks the system for its adapters, which nothing may wait for under that lock.
class SecondaryChoices {
 public:
  SecondaryChoices() = default;
  /// Asks each preference once; none is asked when the route has no interface (index 0).
  SecondaryChoices(const std::vector<std::shared_ptr<const SecondaryPathPreference>>& preferences,
                   const RouteInterface& route) {
    for (const auto& p : preferences) {
      if (!p || find(p.get()) != nullptr) continue;
      made_.emplace_back(p, route.if_index != 0 ? p->choose_secondary(route) : std::nullopt);
    }
  }
  /// The choice made for `preference`; none for a preference that was not asked (set since: the next pass asks).
  [[nodiscard]] std::optional<SecondaryInterface> choice_for(const SecondaryPathPreference* preference) const {
    const auto* made = find(preference);
    return made != nullptr ? *made : std::nullopt;
  }

 private:
  [[nodiscard]] const std::optional<SecondaryInterface>* find(const SecondaryPathPreference* p) const {
    for (const auto& [pref, choice] : made_) {
      if (pref.get() == p) return &choice;
    }
    return nullptr;
  }
  std::vector<std::pair<std::shared_ptr<const SecondaryPathPreference>, std::optional<SecondaryInterface>>> made_;
};

/// One routed process's session with the second interface chosen for it.
struct PathMatch {
  SessionHandle session;
  std::optional<SecondaryInterface> secondary;
};

}  // namespace tervik::intercept
