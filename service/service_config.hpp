#pragma once
// The service's settings: built-in defaults overridden by TERVIK_* environment variables, built once at
// start and read-only afterwards.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "common/env.hpp"
#include "common/secure.hpp"
#include "common/socket_address.hpp"
#include "common/startup_error.hpp"
#include "control/builtin_defaults.hpp"
#include "crypto/keypair.hpp"
#include "ipc/error.hpp"

namespace tervik::service {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kDefaultSocketPath = "/run/tervik/tervik.sock";
inline constexpr std::string_view kDefaultPipeName = "\\\\.\\pipe\\TervikIpc";
inline constexpr std::string_view kTokenFileName = "tervik.token";
inline constexpr std::string_view kClientKeyFileName = "client.key";
inline constexpr std::string_view kClientPubFileName = "client.pub";
inline constexpr std::size_t kMinTokenLen = 16;

/// Local IPC endpoint settings. On this platform the server listens on the Unix socket socket_path;
/// pipe_name is kept as the endpoint's name for status and logs.
struct IpcConfig {
  std::filesystem::path socket_path{std::string(kDefaultSocketPath)};
  std::string pipe_name{kDefaultPipeName};
  SecretString auth_token;
  std::optional<std::filesystem::path> token_file;
  std::vector<std::uint32_t> allowed_peer_uids;
  std::size_t max_frame_len = 65536;
};

struct ServiceConfig {
  IpcConfig ipc;
  Duration drain_timeout = std::chrono::seconds(5);
  Duration handshake_timeout = std::chrono::seconds(1);
  std::uint32_t handshake_attempts = 3;
  std::vector<SocketAddress> default_relays{SocketAddress::v4(127, 0, 0, 1, 41100)};
  std::string control_plane_url{control::kBuiltinControlUrl};
  Duration killswitch_poll_interval = std::chrono::seconds(5);
  std::optional<std::filesystem::path> client_key_file;
  std::optional<std::filesystem::path> client_pub_file;
  std::optional<crypto::Keypair> client_keypair;
};

/// Printed forms. The token always shows as "[REDACTED]" and the key pair never shows its private half; its
/// public bytes print as two lower-case hex digits each.
[[nodiscard]] std::string debug_string(const IpcConfig& ipc);
[[nodiscard]] std::string debug_string(const ServiceConfig& config);
/// A duration the way people read it: 5s, 2.5s, 100ms, 250us, 0ns.
[[nodiscard]] std::string duration_text(Duration d);

/// The defaults: files in the service data folder, a fresh random token (the hex text of a freshly
/// generated public key; empty when generation fails, which makes the start refuse to serve later).
[[nodiscard]] ServiceConfig default_service_config(const Environment& env);

/// The defaults overridden by the environment, then the IPC token settled (environment, else the
/// token file of an earlier run, else the fresh default). Errors are configuration errors with the
/// exact texts of the offending variable; the first one ends the reading.
[[nodiscard]] std::expected<ServiceConfig, ipc::ServiceError> load_service_config_from_env(const Environment& env);

/// load_service_config_from_env with a failure placed under the context "loading ServiceConfig", as the
/// start-up reports it.
[[nodiscard]] std::expected<ServiceConfig, StartupError> load_service_config(const Environment& env);

/// Number rule for milliseconds / u32 values; the error is "<name>: invalid value \"<value>\"".
[[nodiscard]] std::expected<std::uint64_t, ipc::ServiceError> parse_env_millis(std::string_view value,
                                                                               std::string_view name);
[[nodiscard]] std::expected<std::uint32_t, ipc::ServiceError> parse_env_u32(std::string_view value,
                                                                            std::string_view name);

/// 64 hex digits (any case, surrounding white space allowed) as 32 bytes. Invalid-request errors:
/// "expected 64 hex characters, got <n>", "invalid hex character '<c>'".
[[nodiscard]] std::expected<Secret<32>, ipc::ServiceError> parse_hex_key32(std::string_view value);

/// List rule readers; name is the variable reported in the error.
[[nodiscard]] std::expected<std::vector<SocketAddress>, ipc::ServiceError> split_relay_list(std::string_view value,
                                                                                            std::string_view name);
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ipc::ServiceError> split_uid_list(std::string_view value,
                                                                                          std::string_view name);

/// The Unix socket a named-pipe name stands for: "\\.\pipe\NAME" is NAME.sock in the folder of the
/// default socket; an absolute path is the socket path itself. nullopt for anything else (an empty
/// name, a name with "/" or "\", "." or "..", a relative path).
[[nodiscard]] std::optional<std::filesystem::path> socket_path_for_pipe(std::string_view pipe_name);

}  // namespace tervik::service

template <>
struct fmt::formatter<tervik::service::ServiceConfig> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tervik::service::ServiceConfig& c, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tervik::service::debug_string(c));
  }
};
