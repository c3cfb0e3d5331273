#pragma once
// A settings struct read from the environment through one table: each row names its variable once, says
// when the variable counts and how its value lands in the struct. Rows are read in table order and the
// first error ends the reading, so the table also fixes which error a start reports.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/env.hpp"

namespace tervik {

/// When a variable counts. Unicode: it exists and is valid UTF-8 (an empty value counts). Set: also not
/// empty after trimming Unicode White_Space. A variable that does not count leaves the struct as it is.
enum class VarRule : std::uint8_t { Unicode, Set };

/// One row. `apply` gets the value untrimmed and the variable's name (for its error texts).
template <class Settings, class Error>
struct SettingRow {
  std::string_view variable;
  VarRule rule = VarRule::Set;
  std::expected<void, Error> (*apply)(Settings& settings, std::string_view value, std::string_view variable) = nullptr;
};

/// The value of a variable under a rule, or nullopt when it does not count.
[[nodiscard]] inline std::optional<std::string> read_var(const Environment& env, std::string_view name, VarRule rule) {
  return rule == VarRule::Set ? read_set_var(env, name) : read_unicode_var(env, name);
}

/// Applies every row whose variable counts, in table order; the first error is returned as it is.
template <class Settings, class Error>
[[nodiscard]] std::expected<void, Error> read_settings(const Environment& env,
                                                       std::span<const SettingRow<Settings, Error>> rows,
                                                       Settings& settings) {
  for (const auto& row : rows) {
    const auto value = read_var(env, row.variable, row.rule);
    if (!value) continue;
    if (auto applied = row.apply(settings, *value, row.variable); !applied) return applied;
  }
  return {};
}

}  // namespace tervik
