#include "safety/game_rule_match.hpp"

#include <algorithm>

namespace tervik::safety {

bool GameRuleMatches::already_recorded(const std::string& game_id) const {
  if (recorded_.empty()) return false;
  const auto found = recorded_.find(key_);
  if (found == recorded_.end()) return false;
  return std::ranges::any_of(found->second, [&](const GameEvent& e) { return e.profile == game_id; });
}

std::optional<GameRuleMatch> GameRuleMatches::next() {
  while (it_ != rules_.end()) {
    const ProcessRuleSet& rules = (it_++)->second;
    const auto path =
        std::ranges::find_if(paths_, [&](const std::string& p) { return rules_match_process_path(rules, p); });
    if (path == paths_.end()) continue;
    if (already_recorded(rules.id)) continue;
    return GameRuleMatch{rules.id, *path};
  }
  return std::nullopt;
}

std::vector<GameRuleMatch> find_matching_game_rules(const GameRuleTable& rules,
                                                    std::span<const std::string> candidate_paths, ProcessKey key,
                                                    const TrackedProcesses& recorded) {
  std::vector<GameRuleMatch> out;
  GameRuleMatches walk(rules, candidate_paths, key, recorded);
  while (auto m = walk.next()) out.push_back(std::move(*m));
  return out;
}

}  // namespace tervik::safety
