#pragma once
// The bench's command line: options in command-line order, looked up by name with "the last one counts",
// and the number rules with the upper bounds that keep every derived count and deadline inside 64 bits.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervik::bench {

/// One "--name [value]" of the command line; `value` is absent in flag form.
struct BenchOption {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const BenchOption&, const BenchOption&) = default;
};
using BenchOptions = std::vector<BenchOption>;

/// Parses the arguments after the command. An argument that begins with "--" (and is at least two
/// characters long) starts an option; the next argument is its value unless it starts an option itself.
/// Errors: the first argument where an option was expected and that does not start one.
[[nodiscard]] std::expected<BenchOptions, std::string> parse_options(const std::vector<std::string>& args);

/// The value of the last entry named `name`; nothing when that entry has none or there is no entry.
[[nodiscard]] std::optional<std::string> option_value(const BenchOptions& options, std::string_view name);
/// True when any entry has that name, with or without a value.
[[nodiscard]] bool has_flag(const BenchOptions& options, std::string_view name);

/// The last entry's value as an optional "+" followed by decimal digits that fit 64 bits; `fallback` when the
/// option is absent or its last entry has no value. Error: "--<name>: invalid value `<value>`".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_u64_option(const BenchOptions& options,
                                                                         std::string_view name, std::uint64_t fallback);
/// The same number rule with an upper limit: a value above `max` is refused with
/// "--<name>: <value> is above the limit of <max>".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_bounded_option(const BenchOptions& options,
                                                                             std::string_view name,
                                                                             std::uint64_t fallback, std::uint64_t max);

}  // namespace tervik::bench
