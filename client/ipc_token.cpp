#include "client/ipc_token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "common/utf8.hpp"
#include "service/service_config.hpp"

#ifndef TERVIK_CLIENT_DEV_TOKEN
#error "TERVIK_CLIENT_DEV_TOKEN is set by the build (client/CMakeLists.txt)"
#endif

namespace tervik::client {
namespace fs = std::filesystem;

namespace {

bool is_pipe_path(std::string_view endpoint) { return endpoint.size() >= 2 && endpoint[0] == '\\' && endpoint[1] == '\\'; }

// A token file is small; anything larger than this is not one and is skipped like an unreadable file.
constexpr std::size_t kMaxTokenFile = 64 * 1024;

std::optional<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxTokenFile) {
      ok = false;  // a folder, a device, or far too big
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

void add_token(std::vector<TokenCandidate>& found, std::string_view text, std::string label) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return;
  for (const auto& c : found) {
    if (c.token == trimmed) return;  // the first occurrence keeps its label
  }
  found.push_back({std::string(trimmed), std::move(label)});
}

}  // namespace

std::string_view development_token() noexcept { return TERVIK_CLIENT_DEV_TOKEN; }

std::vector<std::string> ipc_pipe_name(const Environment& env) {
  // The same choice the service makes for the socket it listens on.
  if (auto socket = read_set_var(env, "TERVIK_IPC_SOCKET")) return {*socket};
  if (auto pipe = read_unicode_var(env, "TERVIK_IPC_PIPE")) {
    if (auto path = service::socket_path_for_pipe(*pipe)) return {path->string()};
    return {*pipe};
  }
  return {std::string(kDefaultSocketPath)};
}

std::vector<fs::path> ipc_token_candidates(const Environment& env, const std::vector<std::string>& endpoints,
                                           const std::optional<fs::path>& program) {
  if (auto file = env.get("TERVIK_IPC_TOKEN_FILE")) return {fs::path(*file)};
  std::vector<fs::path> out;
  for (const auto& endpoint : endpoints) {
    if (is_pipe_path(endpoint)) continue;
    const fs::path parent = fs::path(endpoint).parent_path();
    if (parent.empty()) continue;
    out.push_back(parent / "ipc.token");
    out.push_back(parent / "tervik.token");
  }
  if (auto program_data = read_unicode_var(env, "ProgramData")) {
    const fs::path dir = fs::path(*program_data) / "Halvora";
    out.push_back(dir / "tervik.token");
    out.push_back(dir / "ipc.token");
  }
  out.push_back(fs::path(kDefaultServiceDir) / "tervik.token");
  out.push_back(fs::path(kDefaultServiceDir) / "ipc.token");
  if (program && program->has_parent_path()) {
    out.push_back(program->parent_path() / "tervik.token");
    out.push_back(program->parent_path() / "ipc.token");
  }
  out.emplace_back("/run/tervik/ipc.token");
  out.emplace_back("/run/tervik/tervik.token");
  return out;
}

IpcTarget resolve_ipc_token(const Environment& env, const std::optional<fs::path>& program) {
  auto endpoints = ipc_pipe_name(env);
  const auto candidates = ipc_token_candidates(env, endpoints, program);
  return resolve_ipc_token_from(env, std::move(endpoints), candidates);
}

boost::asio::awaitable<IpcTarget> resolve_ipc_token_on(boost::asio::any_io_executor blocking, const Environment& env,
                                                       std::optional<fs::path> program) {
  co_return co_await boost::asio::co_spawn(
      blocking, [&env, program]() -> boost::asio::awaitable<IpcTarget> { co_return resolve_ipc_token(env, program); },
      boost::asio::use_awaitable);
}

IpcTarget resolve_ipc_token_from(const Environment& env, std::vector<std::string> endpoints,
                                 const std::vector<fs::path>& candidates) {
  IpcTarget target;
  target.endpoints = std::move(endpoints);
  const auto env_token = read_set_var(env, "TERVIK_IPC_TOKEN");

  std::vector<TokenCandidate> found;
  for (const auto& path : candidates) {
    if (auto text = read_text_file(path)) add_token(found, *text, path.string());
  }
  if (env_token) add_token(found, *env_token, std::string(kEnvTokenLabel));

  if (found.empty()) {
    target.token = std::string(development_token());
    target.token_source = std::string(kDevTokenLabel);
    return target;
  }
  target.token = std::move(found.front().token);
  target.token_source = std::move(found.front().token_source);
  found.erase(found.begin());
  target.fallback_tokens = std::move(found);
  return target;
}

std::optional<fs::path> current_program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace tervik::client
