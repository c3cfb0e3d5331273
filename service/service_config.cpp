#include "service/service_config.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/atomic_file.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/settings_table.hpp"
#include "common/utf8.hpp"
#include "service/service_dirs.hpp"

namespace tervik::service {
namespace fs = std::filesystem;
namespace {

std::string quoted_path(const fs::path& p) {
  return quote_text(p.native());
}

std::string optional_path(const std::optional<fs::path>& p) {
  return p ? "Some(" + quoted_path(*p) + ")" : std::string("None");
}

template <typename T, typename F>
std::string list_text(const std::vector<T>& items, F&& print) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += print(items[i]);
  }
  return out + "]";
}

// A character as it appears in the hex-digit error: in single quotes, with escapes for quotes,
// backslashes and control characters.
std::string char_text(std::string_view utf8_char) {
  if (utf8_char == "'") return "'\\''";
  if (utf8_char == "\"") return "'\"'";
  const std::string quoted = quote_text(utf8_char);  // "..."
  std::string out(1, '\'');
  out.append(quoted, 1, quoted.size() - 2);
  out += '\'';
  return out;
}

std::size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Duration millis_to_duration(std::uint64_t ms) {
  constexpr auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000);
  if (ms > max_ms) return Duration::max();  // beyond ~292 years: as good as forever
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

fs::path in_dir(const fs::path& dir, std::string_view name) {
  return dir / std::string(name);
}

}  // namespace

std::string duration_text(Duration d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  const auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "us");
  return fmt::format("{}ns", ns);
}

std::string debug_string(const IpcConfig& ipc) {
  return fmt::format(
      "IpcConfig {{ socket_path: {}, pipe_name: {}, auth_token: \"[REDACTED]\", token_file: {}, "
      "allowed_peer_uids: {}, max_frame_len: {} }}",
      quoted_path(ipc.socket_path), quote_text(ipc.pipe_name), optional_path(ipc.token_file),
      list_text(ipc.allowed_peer_uids, [](std::uint32_t u) { return std::to_string(u); }), ipc.max_frame_len);
}

std::string debug_string(const ServiceConfig& c) {
  return fmt::format(
      "ServiceConfig {{ ipc: {}, drain_timeout: {}, handshake_timeout: {}, handshake_attempts: {}, "
      "default_relays: {}, control_plane_url: {}, killswitch_poll_interval: {}, client_key_file: {}, "
      "client_pub_file: {}, client_keypair: {} }}",
      debug_string(c.ipc), duration_text(c.drain_timeout), duration_text(c.handshake_timeout), c.handshake_attempts,
      list_text(c.default_relays, [](const SocketAddress& a) { return to_string(a); }), quote_text(c.control_plane_url),
      duration_text(c.killswitch_poll_interval), optional_path(c.client_key_file), optional_path(c.client_pub_file),
      c.client_keypair ? "Some(" + crypto::debug_string(*c.client_keypair, crypto::ByteBase::Hex) + ")"
                       : std::string("None"));
}

std::expected<std::uint64_t, ipc::ServiceError> parse_env_millis(std::string_view value, std::string_view name) {
  const auto v = parse_unsigned_decimal(trim_white_space(value), std::numeric_limits<std::uint64_t>::max());
  if (!v) return std::unexpected(ipc::ServiceError::config(invalid_value_text(name, value)));
  return *v;
}

std::expected<std::uint32_t, ipc::ServiceError> parse_env_u32(std::string_view value, std::string_view name) {
  const auto v = parse_unsigned_decimal(trim_white_space(value), std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(ipc::ServiceError::config(invalid_value_text(name, value)));
  return static_cast<std::uint32_t>(*v);
}

std::expected<Secret<32>, ipc::ServiceError> parse_hex_key32(std::string_view value) {
  const std::string_view hex = is_valid_utf8(value) ? trim_white_space(value) : value;
  if (hex.size() != 64) {
    return std::unexpected(
        ipc::ServiceError::invalid_request(fmt::format("expected {} hex characters, got {}", 64, hex.size())));
  }
  for (std::size_t i = 0; i < hex.size();) {
    const std::size_t len = std::min(utf8_char_len(static_cast<unsigned char>(hex[i])), hex.size() - i);
    if (len != 1 || !is_hex_digit(hex[i])) {
      return std::unexpected(
          ipc::ServiceError::invalid_request(fmt::format("invalid hex character {}", char_text(hex.substr(i, len)))));
    }
    i += len;
  }
  Secret<32> key;
  if (!from_hex_into(hex, key.span())) {
    return std::unexpected(
        ipc::ServiceError::invalid_request("invalid hex key"));  // unreachable after the checks above
  }
  return key;
}

std::expected<std::vector<SocketAddress>, ipc::ServiceError> split_relay_list(std::string_view value,
                                                                              std::string_view name) {
  std::vector<SocketAddress> out;
  for (const std::string_view item : split_list_items(value)) {
    const auto addr = parse_socket_address(item);
    if (!addr) return std::unexpected(ipc::ServiceError::config(invalid_value_text(name, item)));
    out.push_back(*addr);
  }
  return out;
}

std::expected<std::vector<std::uint32_t>, ipc::ServiceError> split_uid_list(std::string_view value,
                                                                            std::string_view name) {
  std::vector<std::uint32_t> out;
  for (const std::string_view item : split_list_items(value)) {
    const auto uid = parse_unsigned_decimal(item, std::numeric_limits<std::uint32_t>::max());
    if (!uid) return std::unexpected(ipc::ServiceError::config(invalid_value_text(name, item)));
    out.push_back(static_cast<std::uint32_t>(*uid));
  }
  return out;
}

std::optional<fs::path> socket_path_for_pipe(std::string_view pipe_name) {
  if (pipe_name.starts_with('/')) return fs::path(std::string(pipe_name));
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (pipe_name.size() <= prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = pipe_name[i];
    const char b = prefix[i];
    if (a != b && !(a >= 'A' && a <= 'Z' && a + ('a' - 'A') == b)) return std::nullopt;
  }
  const std::string_view name = pipe_name.substr(prefix.size());
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return fs::path(std::string(kDefaultSocketPath)).parent_path() / (std::string(name) + ".sock");
}

ServiceConfig default_service_config(const Environment& env) {
  const fs::path dir = resolve_service_dir(env);
  ServiceConfig c;
  c.ipc.token_file = in_dir(dir, kTokenFileName);
  c.client_key_file = in_dir(dir, kClientKeyFileName);
  c.client_pub_file = in_dir(dir, kClientPubFileName);
  if (auto pair = crypto::generate_static_keypair()) {
    c.ipc.auth_token = SecretString(to_hex(pair->public_key()));
  } else {
    log::warn("tervik_svc", "cannot generate the default IPC token", {log::field("error", pair.error())});
  }
  return c;
}

namespace {

// The settings while the table is read, with what later rows and the token settling need to know.
struct Loading {
  ServiceConfig c;
  bool socket_set = false;
  bool token_set = false;
  bool control_url_set = false;
};
using Applied = std::expected<void, ipc::ServiceError>;
using Row = SettingRow<Loading, ipc::ServiceError>;

Applied set_millis(Duration& field, std::string_view value, std::string_view name) {
  auto ms = parse_env_millis(value, name);
  if (!ms) return std::unexpected(ms.error());
  field = millis_to_duration(*ms);
  return {};
}

// The variables in the order they are read; the first error ends the reading.
constexpr Row kServiceConfigRows[] = {
    {"TERVIK_IPC_SOCKET", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view) -> Applied {
       l.socket_set = true;
       l.c.ipc.socket_path = std::string(v);
       const auto parent = parent_folder(l.c.ipc.socket_path);
       l.c.ipc.token_file = parent ? std::optional(*parent / std::string(kTokenFileName)) : std::nullopt;
       return {};
     }},
    {"TERVIK_IPC_PIPE", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view name) -> Applied {
       const auto socket = socket_path_for_pipe(v);
       if (!socket) return std::unexpected(ipc::ServiceError::config(invalid_value_text(name, v)));
       l.c.ipc.pipe_name = std::string(v);
       if (!l.socket_set) l.c.ipc.socket_path = *socket;
       return {};
     }},
    {"TERVIK_IPC_TOKEN", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view) -> Applied {
       const std::string_view token = trim_white_space(v);
       if (token.size() < kMinTokenLen) {
         return std::unexpected(
             ipc::ServiceError::config(fmt::format("TERVIK_IPC_TOKEN must have at least {} characters", kMinTokenLen)));
       }
       l.token_set = true;
       l.c.ipc.auth_token = SecretString(std::string(token));
       l.c.ipc.token_file.reset();
       return {};
     }},
    {"TERVIK_IPC_TOKEN_FILE", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view) -> Applied {
       l.c.ipc.token_file = fs::path(std::string(v));
       return {};
     }},
    {"TERVIK_IPC_ALLOWED_UIDS", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view name) -> Applied {
       auto uids = split_uid_list(v, name);
       if (!uids) return std::unexpected(uids.error());
       l.c.ipc.allowed_peer_uids = std::move(*uids);
       return {};
     }},
    {"TERVIK_DRAIN_TIMEOUT_MS", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view name) { return set_millis(l.c.drain_timeout, v, name); }},
    {"TERVIK_HANDSHAKE_TIMEOUT_MS", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view name) { return set_millis(l.c.handshake_timeout, v, name); }},
    {"TERVIK_HANDSHAKE_ATTEMPTS", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view name) -> Applied {
       auto n = parse_env_u32(v, name);
       if (!n) return std::unexpected(n.error());
       l.c.handshake_attempts = *n == 0 ? 1 : *n;
       return {};
     }},
    {"TERVIK_RELAYS", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view name) -> Applied {
       auto relays = split_relay_list(v, name);
       if (!relays) return std::unexpected(relays.error());
       l.c.default_relays = std::move(*relays);
       return {};
     }},
    {"TERVIK_CONTROL_URL", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view) -> Applied {
       l.control_url_set = true;
       l.c.control_plane_url = std::string(v);
       return {};
     }},
    {"TERVIK_CONTROL_HTTP", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view) -> Applied {
       if (!l.control_url_set) l.c.control_plane_url = std::string(v);
       return {};
     }},
    {"TERVIK_KILLSWITCH_POLL_INTERVAL_MS", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view name) {
       return set_millis(l.c.killswitch_poll_interval, v, name);
     }},
    {"TERVIK_CLIENT_KEY", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view name) -> Applied {
       auto key = parse_hex_key32(v);
       if (!key) return std::unexpected(ipc::ServiceError::config(std::string(name) + ": " + key.error().message()));
       l.c.client_keypair.reset();  // the destructor wipes a pair held before
       l.c.client_keypair.emplace(crypto::derive_public_key(*key));
       return {};
     }},
    {"TERVIK_CLIENT_KEY_FILE", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view) -> Applied {
       l.c.client_key_file = fs::path(std::string(v));
       return {};
     }},
    {"TERVIK_CLIENT_PUB_FILE", VarRule::Set,
     [](Loading& l, std::string_view v, std::string_view) -> Applied {
       l.c.client_pub_file = fs::path(std::string(v));
       return {};
     }},
};

}  // namespace

std::expected<ServiceConfig, ipc::ServiceError> load_service_config_from_env(const Environment& env) {
  Loading l{default_service_config(env)};
  if (auto read = read_settings<Loading, ipc::ServiceError>(env, kServiceConfigRows, l); !read) {
    return std::unexpected(std::move(read.error()));
  }
  ServiceConfig& c = l.c;

  // Settle the token: the environment's, else the one an earlier run left in the token file.
  if (!c.ipc.token_file) c.ipc.token_file = in_dir(resolve_service_dir(env), kTokenFileName);
  if (!l.token_set) {
    // Never through a link: whatever file it points at would become the token.
    if (auto text = read_file_text(*c.ipc.token_file, Links::Refuse)) {
      const std::string_view stored = trim_white_space(*text);
      if (stored.size() >= kMinTokenLen) c.ipc.auth_token = SecretString(std::string(stored));
      secure_wipe(text->data(), text->size());
    } else if (is_link_refused(text.error())) {
      const std::string why = file_error_text(text.error(), *c.ipc.token_file);
      return std::unexpected(ipc::ServiceError::io(ipc::CarriedError{why, why}));
    }
  }
  return std::move(l.c);
}

std::expected<ServiceConfig, StartupError> load_service_config(const Environment& env) {
  auto config = load_service_config_from_env(env);
  if (!config) return std::unexpected(StartupError(config.error().message()).context("loading ServiceConfig"));
  return std::move(*config);
}

}  // namespace tervik::service
