#include "common/env.hpp"

#include <cstdlib>
#include <limits>

#include "common/utf8.hpp"

namespace tervik {

bool is_storable_env(std::string_view name, std::string_view value) noexcept {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

bool MapEnvironment::set(std::string_view name, std::string_view value) {
  if (!is_storable_env(name, value)) return false;
  vars_.insert_or_assign(std::string(name), std::string(value));
  return true;
}

std::optional<std::string> LayeredEnvironment::get(std::string_view name) const {
  if (auto value = upper_.get(name)) return value;
  return lower_.get(name);
}

void MapEnvironment::erase(std::string_view name) {
  const auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::optional<std::string> read_unicode_var(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> read_set_var(const Environment& env, std::string_view name) {
  auto value = read_unicode_var(env, name);
  if (!value || trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_list_items(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view item = trim_white_space(text.substr(start, end - start));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::string invalid_value_text(std::string_view name, std::string_view value) {
  return std::string(name) + ": invalid value " + quote_text(value);
}

}  // namespace tervik
