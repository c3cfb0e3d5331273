#include "client/update/version.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/utf8.hpp"

namespace tervik::update {
namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) noexcept {
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

std::optional<std::uint64_t> to_u64(std::string_view digits) noexcept {
  std::uint64_t v = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

struct SemVer {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string_view> pre;
  std::vector<std::string_view> build;
};

// Identifiers: non-empty, [0-9A-Za-z-]; a numeric one of the pre-release has no leading zero.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_without_leading_zero) {
  for (const auto id : ids) {
    if (id.empty()) return false;
    for (const char c : id) {
      if (!is_ident_char(c)) return false;
    }
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = split_dots(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split_dots(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!all_digits(parts[i]) || (parts[i].size() > 1 && parts[i][0] == '0')) return std::nullopt;
    const auto n = to_u64(parts[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

// Numeric identifiers by value (any length), before alphanumeric ones; alphanumeric ones in ASCII order.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    const auto strip = [](std::string_view s) {
      while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
      return s;
    };
    const std::string_view sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
    // Equal values: the shorter writing (fewer leading zeros) first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // A release orders after every pre-release of the same numbers.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

std::array<std::uint64_t, 3> digit_runs(std::string_view text) {
  std::array<std::uint64_t, 3> runs{};
  std::size_t found = 0;
  std::size_t i = 0;
  while (i < text.size() && found < runs.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    runs[found++] = to_u64(text.substr(start, i - start)).value_or(0);
  }
  return runs;
}

std::string_view normalise(std::string_view text) {
  text = is_valid_utf8(text) ? trim_white_space(text) : text;
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

}  // namespace

bool compare_versions(std::string_view current, std::string_view candidate) {
  current = normalise(current);
  candidate = normalise(candidate);
  const auto a = parse_semver(current);
  const auto b = parse_semver(candidate);
  if (a && b) return compare_semver(*b, *a) > 0;
  return digit_runs(candidate) > digit_runs(current);
}

}  // namespace tervik::update
