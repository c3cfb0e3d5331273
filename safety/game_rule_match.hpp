#pragma once
// The games a newly seen process belongs to and that are not yet recorded for that very process instance,
// found one at a time.
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "safety/game_event.hpp"
#include "safety/process_rules.hpp"

namespace tervik::safety {

using GameRuleTable = std::unordered_map<std::string, ProcessRuleSet>;
/// The Started events recorded per process instance.
using TrackedProcesses = std::unordered_map<ProcessKey, std::vector<GameEvent>, ProcessKeyHash>;

struct GameRuleMatch {
  std::string game_id;
  std::string path;  // the first candidate path the rules accept
  friend bool operator==(const GameRuleMatch&, const GameRuleMatch&) = default;
};

/// A pull-style walk over the rule table (in the table's own order). Each rule yields at most once, with its
/// first matching path, unless its game id is already recorded under this very key (pid and start both
/// equal); a game recorded for another instance of the same pid is yielded again. The inputs are borrowed and
/// must outlive the walk and stay unchanged during it.
class GameRuleMatches {
 public:
  GameRuleMatches(const GameRuleTable& rules, std::span<const std::string> candidate_paths, ProcessKey key,
                  const TrackedProcesses& recorded)
      : rules_(rules), it_(rules.begin()), paths_(candidate_paths), key_(key), recorded_(recorded) {}

  /// The next match; none once the table is walked (and on every later call).
  [[nodiscard]] std::optional<GameRuleMatch> next();

 private:
  [[nodiscard]] bool already_recorded(const std::string& game_id) const;

  const GameRuleTable& rules_;
  GameRuleTable::const_iterator it_;
  std::span<const std::string> paths_;
  ProcessKey key_;
  const TrackedProcesses& recorded_;
};

/// Drains a walk into a list.
[[nodiscard]] std::vector<GameRuleMatch> find_matching_game_rules(const GameRuleTable& rules,
                                                                  std::span<const std::string> candidate_paths,
                                                                  ProcessKey key, const TrackedProcesses& recorded);

}  // namespace tervik::safety
