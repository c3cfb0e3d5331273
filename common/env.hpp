#pragma once
// Reading settings from environment variables. Readers take an Environment so that tests hand in a
// map instead of touching the process's own variables.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervik {

/// A read-only view of environment variables. The service reads its variables through one of these,
/// built before any other thread exists and never changed afterwards, so readers need no lock.
class Environment {
 public:
  virtual ~Environment() = default;
  /// The raw bytes of the variable, or nullopt when it does not exist.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
};

/// The process's own variables, read only: setenv races every thread that reads the environment (libcurl and
/// glibc do, behind our backs), so a value a program adds at start goes into a LayeredEnvironment or a child's
/// MapEnvironment and is passed on from there.
class ProcessEnvironment final : public Environment {
 public:
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
};

/// Variables held in a map; for tests, for a lower layer of a LayeredEnvironment and for building a
/// child's environment.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
  /// Sets name := value. False, with nothing changed, for what a process environment could not hold (a
  /// NUL byte anywhere, an empty name or an "=" in the name), so a map stands in for one faithfully.
  [[nodiscard]] bool set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& vars() const noexcept { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

/// An environment over a lower-priority layer: a variable present in `upper` (even with an empty value)
/// hides the same variable of `lower`. `upper` must outlive this object; `lower` is owned.
class LayeredEnvironment final : public Environment {
 public:
  LayeredEnvironment(const Environment& upper, MapEnvironment lower) : upper_(upper), lower_(std::move(lower)) {}
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;

 private:
  const Environment& upper_;
  MapEnvironment lower_;
};

/// True when the platform can hold name=value as an environment variable.
[[nodiscard]] bool is_storable_env(std::string_view name, std::string_view value) noexcept;

/// The value when the variable exists and is valid UTF-8, otherwise nullopt.
[[nodiscard]] std::optional<std::string> read_unicode_var(const Environment& env, std::string_view name);

/// The value, untrimmed, when the variable counts as set: it exists, is valid UTF-8 and is not empty
/// after trimming Unicode White_Space at both ends. Otherwise nullopt.
[[nodiscard]] std::optional<std::string> read_set_var(const Environment& env, std::string_view name);

/// Parses an unsigned decimal number: an optional leading "+", then one or more ASCII digits and
/// nothing else, at most max. nullopt for anything else, including overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) noexcept;

/// The list rule's items: split at ",", each item trimmed, empty items skipped. text must be valid UTF-8.
[[nodiscard]] std::vector<std::string_view> split_list_items(std::string_view text);

/// The text of a rejected setting: "<name>: invalid value " and the value quoted by quote_text.
[[nodiscard]] std::string invalid_value_text(std::string_view name, std::string_view value);

}  // namespace tervik
