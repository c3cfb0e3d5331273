#pragma once
// Where the desktop client finds the service and the token to show it.
//
// The service's pipe is a Unix-domain socket here. Token files are read at every lookup, so a token that the
// service rewrites at its next start is picked up without restarting the client.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"

namespace tervik::client {

inline constexpr std::string_view kDefaultSocketPath = "/run/tervik/tervik.sock";
inline constexpr std::string_view kEnvTokenLabel = "TERVIK_IPC_TOKEN • protegido no lado nativo";
inline constexpr std::string_view kDevTokenLabel = "Padrão de desenvolvimento • configure TERVIK_IPC_TOKEN";
/// The fixed service folder that stands in for "C:\ProgramData\Halvora".
inline constexpr std::string_view kDefaultServiceDir = "/var/lib/halvora";

struct TokenCandidate {
  std::string token;
  std::string token_source;
  friend bool operator==(const TokenCandidate&, const TokenCandidate&) = default;
};

struct IpcTarget {
  std::vector<std::string> endpoints;  // always one socket path
  std::string token;
  std::string token_source;
  std::vector<TokenCandidate> fallback_tokens;
};

/// The socket to call, chosen as the service chooses the one it listens on: TERVIK_IPC_SOCKET when set; else
/// the socket TERVIK_IPC_PIPE stands for ("\\.\pipe\NAME" is NAME.sock beside the default socket, an
/// absolute path is itself; any other value is used unchanged); else the default socket path.
[[nodiscard]] std::vector<std::string> ipc_pipe_name(const Environment& env);

/// The token files to read, in order (see resolve_ipc_token).
[[nodiscard]] std::vector<std::filesystem::path> ipc_token_candidates(const Environment& env,
                                                                      const std::vector<std::string>& endpoints,
                                                                      const std::optional<std::filesystem::path>& program);

/// The build's development token.
[[nodiscard]] std::string_view development_token() noexcept;

/// Looks for tokens: every candidate file (TERVIK_IPC_TOKEN_FILE alone when it is set; else the socket's
/// folder, $ProgramData/Halvora, the fixed service folder, the program's folder, /run/tervik), then
/// TERVIK_IPC_TOKEN. Each found text is trimmed; blank ones and repeats are skipped. With nothing found the
/// development token is used. Blocking file reads: run it where blocking is allowed. Never fails.
[[nodiscard]] IpcTarget resolve_ipc_token(const Environment& env, const std::optional<std::filesystem::path>& program);

/// resolve_ipc_token with its file reads on `blocking` (a pool where blocking is allowed), so the caller's
/// worker threads never wait on the file system; the caller resumes on its own executor.
boost::asio::awaitable<IpcTarget> resolve_ipc_token_on(boost::asio::any_io_executor blocking, const Environment& env,
                                                       std::optional<std::filesystem::path> program);

/// resolve_ipc_token with the candidate files given.
[[nodiscard]] IpcTarget resolve_ipc_token_from(const Environment& env, std::vector<std::string> endpoints,
                                               const std::vector<std::filesystem::path>& candidates);

/// The running program's path, when the system knows it.
[[nodiscard]] std::optional<std::filesystem::path> current_program_path();

}  // namespace tervik::client
