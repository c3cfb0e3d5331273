#include "bench/options.hpp"

#include <fmt/format.h>

namespace tervik::bench {

namespace {

bool starts_option(std::string_view arg) {
  return arg.size() >= 2 && arg.starts_with("--");
}

const BenchOption* last_named(const BenchOptions& options, std::string_view name) {
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::expected<BenchOptions, std::string> parse_options(const std::vector<std::string>& args) {
  BenchOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!starts_option(arg)) return std::unexpected(arg);
    BenchOption o{arg.substr(2), std::nullopt};
    if (i + 1 < args.size() && !starts_option(args[i + 1])) o.value = args[++i];
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<std::string> option_value(const BenchOptions& options, std::string_view name) {
  const BenchOption* o = last_named(options, name);
  return o != nullptr ? o->value : std::nullopt;
}

bool has_flag(const BenchOptions& options, std::string_view name) {
  return last_named(options, name) != nullptr;
}

std::expected<std::uint64_t, std::string> parse_u64_option(const BenchOptions& options, std::string_view name,
                                                           std::uint64_t fallback) {
  const auto value = option_value(options, name);
  if (!value) return fallback;
  if (auto v = parse_decimal(*value)) return *v;
  return std::unexpected(fmt::format("--{}: invalid value `{}`", name, *value));
}

std::expected<std::uint64_t, std::string> parse_bounded_option(const BenchOptions& options, std::string_view name,
                                                               std::uint64_t fallback, std::uint64_t max) {
  auto v = parse_u64_option(options, name, fallback);
  if (v && *v > max) return std::unexpected(fmt::format("--{}: {} is above the limit of {}", name, *v, max));
  return v;
}

}  // namespace tervik::bench
