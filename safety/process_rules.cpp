#include "safety/process_rules.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"

namespace tervik::safety {
namespace {

constexpr std::size_t kTruncatedNameLength = 15;  // the kernel's process names keep 15 bytes

// The Unicode White_Space characters in their UTF-8 forms. Matching whole encoded characters, rather than
// decoding, keeps texts that are not UTF-8 (process names are plain bytes) usable.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t white_space_prefix(std::string_view s) noexcept {
  for (const auto ws : kWhiteSpace) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view s) noexcept {
  for (const auto ws : kWhiteSpace) {
    if (s.ends_with(ws)) return ws.size();
  }
  return 0;
}

bool is_white_space_char(std::string_view s, std::size_t& len) noexcept {
  len = white_space_prefix(s);
  return len != 0;
}

bool usable(const ProcessRuleSet& rules) noexcept {
  return !rules.executables.empty() && !rules.origins.empty();
}

}  // namespace

std::string_view trim_observed(std::string_view text) {
  while (const std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (const std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string normalise_process_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) c = c == '\\' ? '/' : ascii_lower(c);
  return out;
}

std::string normalise_origin_suffix(std::string_view origin) {
  std::string out = normalise_process_path(trim_observed(origin));
  out.erase(0, out.find_first_not_of('/') == std::string::npos ? out.size() : out.find_first_not_of('/'));
  return out;
}

ProcessRuleSet build_process_rules(std::string id, std::span<const std::string> executables,
                                   std::span<const std::string> expected_origins) {
  ProcessRuleSet rules;
  rules.id = std::move(id);
  for (const auto& e : executables) {
    std::string name = ascii_lower(trim_observed(e));
    if (!name.empty()) rules.executables.push_back(std::move(name));
  }
  for (const auto& o : expected_origins) {
    std::string origin = normalise_origin_suffix(o);
    if (!origin.empty()) rules.origins.push_back(std::move(origin));
  }
  return rules;
}

ProcessRuleSet build_process_rules(const catalog::GameProfile& profile) {
  return build_process_rules(profile.id, profile.executables, profile.expected_origins);
}

bool rules_match_process_name(const ProcessRuleSet& rules, std::string_view name) {
  if (!usable(rules)) return false;
  const std::string observed = ascii_lower(trim_observed(name));
  if (observed.empty()) return false;
  if (observed.size() == kTruncatedNameLength) {
    return std::ranges::any_of(rules.executables, [&](const std::string& e) {
      return e.size() >= kTruncatedNameLength && std::string_view(e).substr(0, kTruncatedNameLength) == observed;
    });
  }
  return std::ranges::find(rules.executables, observed) != rules.executables.end();
}

std::string_view image_file_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool rules_match_process_path(const ProcessRuleSet& rules, std::string_view path) {
  if (!usable(rules)) return false;
  const std::string p = normalise_process_path(path);
  const auto slash = p.rfind('/');
  const std::string_view file =
      slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  if (std::ranges::find(rules.executables, file) == rules.executables.end()) return false;
  return std::ranges::any_of(rules.origins, [&](const std::string& o) {
    return p.size() > o.size() && std::string_view(p).ends_with(o) && p[p.size() - o.size() - 1] == '/';
  });
}

std::vector<std::string> split_command_line(std::string_view command_line) {
  std::vector<std::string> args;
  std::string current;
  bool started = false;
  bool in_quotes = false;
  std::size_t backslashes = 0;
  std::size_t i = 0;
  while (i < command_line.size()) {
    const char c = command_line[i];
    std::size_t ws_len = 0;
    if (c == '\\') {
      ++backslashes;
      started = true;
      ++i;
    } else if (c == '"') {
      current.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        current.push_back('"');
      } else {
        in_quotes = !in_quotes;
      }
      started = true;
      backslashes = 0;
      ++i;
    } else if (!in_quotes && is_white_space_char(command_line.substr(i), ws_len)) {
      current.append(backslashes, '\\');
      if (started) args.push_back(std::move(current));
      current.clear();
      started = false;
      backslashes = 0;
      i += ws_len;
    } else {
      current.append(backslashes, '\\');
      current.push_back(c);
      started = true;
      backslashes = 0;
      ++i;
    }
  }
  current.append(backslashes, '\\');
  if (started) args.push_back(std::move(current));
  return args;
}

bool has_dedicated_switch(std::span<const std::string> arguments) {
  return std::ranges::any_of(arguments,
                             [](const std::string& a) { return equal_ignoring_ascii_case(trim_observed(a), "-dedicated"); });
}

}  // namespace tervik::safety
