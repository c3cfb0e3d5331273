#include "bench/field_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "catalog/compiled_profiles.hpp"
#include "common/clock.hpp"
#include "common/unique_fd.hpp"

namespace tervik::bench {

namespace {

// A bearer is a few hundred bytes at most; a larger file is read only this far (the control-plane check then
// refuses it as a bearer).
constexpr std::size_t kMaxBearerFileBytes = 64 * 1024;

std::string_view trim_ascii(std::string_view v) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(kSpace) - first + 1);
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::system_category()).message());
  std::string out;
  char buffer[4096];
  while (out.size() < kMaxBearerFileBytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> required_option(const BenchOptions& options, std::string_view name) {
  auto value = option_value(options, name);
  if (!value) return std::unexpected("--" + std::string(name) + " is required");
  return std::move(*value);
}

std::vector<std::uint16_t> parse_exclude_ports(std::string_view text) {
  std::vector<std::uint16_t> ports;
  for (;;) {
    const auto comma = text.find(',');
    std::string_view piece = trim_ascii(text.substr(0, comma));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (!piece.empty() && piece.size() <= 5) {
      std::uint32_t value = 0;
      bool digits = true;
      for (const char c : piece) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (digits && value <= 65535) ports.push_back(static_cast<std::uint16_t>(value));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ports;
}

catalog::GameProfile field_game_profile(std::string_view profile_id, std::string_view game,
                                        std::vector<std::uint16_t> exclude_ports) {
  catalog::GameProfile profile;
  bool built_in = false;
  for (const catalog::GameProfile& known : catalog::compiled_game_profiles()) {
    if (known.id == profile_id) {
      profile = known;
      built_in = true;
      break;
    }
  }
  if (!built_in) {
    profile.id = std::string(profile_id);
    profile.name = std::string(profile_id);
    profile.executables = {std::string(game)};
    profile.expected_origins = {std::string(game)};
  }
  profile.exclude_ports = std::move(exclude_ports);
  profile.version = kFieldProfileVersion;
  return profile;
}

std::expected<FieldSettings, std::string> read_field_settings(const BenchOptions& options) {
  FieldSettings s;
  struct Required {
    std::string_view name;
    std::string* into;
  };
  std::string bearer_file;
  for (const Required& r :
       {Required{"control", &s.control_url}, Required{"cert", &s.cert_file}, Required{"key", &s.key_file},
        Required{"relay-ca", &s.relay_ca_file}, Required{"bearer-file", &bearer_file}}) {
    auto value = required_option(options, r.name);
    if (!value) return std::unexpected(std::move(value.error()));
    *r.into = std::move(*value);
  }
  auto bearer = read_text_file(bearer_file);
  if (!bearer) return std::unexpected("bearer: " + bearer.error());
  s.bearer = SecretString(std::string(trim_ascii(*bearer)));
  SecretString wipe_read(std::move(*bearer));  // the untrimmed copy is wiped too
  auto control_ca = required_option(options, "control-ca");
  if (!control_ca) return std::unexpected(std::move(control_ca.error()));
  s.control_ca_file = std::move(*control_ca);

  if (auto v = option_value(options, "game")) s.game = std::move(*v);
  if (auto v = option_value(options, "profile")) s.profile = std::move(*v);
  if (auto v = option_value(options, "region")) s.region = std::move(*v);
  s.exclude_ports = parse_exclude_ports(option_value(options, "exclude-ports").value_or("53,80,443,853"));
  auto secs = parse_bounded_option(options, "secs", 300, kMaxFieldSecs);
  if (!secs) return std::unexpected(std::move(secs.error()));
  s.secs = *secs;
  auto wait = parse_bounded_option(options, "wait-game", 900, kMaxWaitGameSecs);
  if (!wait) return std::unexpected(std::move(wait.error()));
  s.wait_game_secs = *wait;
  s.ready_file = option_value(options, "ready-file");

  s.game_profile = field_game_profile(s.profile, s.game, s.exclude_ports);
  s.started_at_ms = unix_ms_now();
  return s;
}

std::optional<double> overlay_bytes_pct(std::uint64_t overlay_bytes, std::uint64_t direct_bytes) {
  // In doubles: the sum of two counters may not fit 64 bits.
  const double total = static_cast<double>(overlay_bytes) + static_cast<double>(direct_bytes);
  if (total == 0.0) return std::nullopt;
  return static_cast<double>(overlay_bytes) * 100.0 / total;
}

}  // namespace tervik::bench
