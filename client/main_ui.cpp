// tervik-ui: the desktop client's native side. `tervik-ui --no-window` serves the page and its commands on
// the loopback bridge only; the page's address with this launch's key goes to standard output and, when
// TERVIK_UI_BRIDGE_FILE names a path, into that file (created 0600).
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <string_view>
#include <thread>

#include "client/bridge_server.hpp"
#include "client/curl_control_plane.hpp"
#include "client/ipc_token.hpp"
#include "client/log_target.hpp"

namespace {

bool write_private_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using namespace tervik;
  bool no_window = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-window") {
      no_window = true;
    } else {
      std::fprintf(stderr, "usage: tervik-ui [--no-window]\n");
      return 2;
    }
  }
  const ProcessEnvironment env;
  log::init(env);
  if (!no_window) {
    std::fprintf(stderr, "Falha ao iniciar Halvora: esta compilação não tem janela; use --no-window\n");
    return 1;
  }
  BlockingExecutor blocking(4);
  client::ClientContext ctx(env, blocking, std::make_shared<client::CurlControlPlane>(blocking));
  ctx.program = client::current_program_path();
  asio::io_context io;
  auto bridge = client::BridgeServer::start(io.get_executor(), ctx, {});
  if (!bridge) {
    std::fprintf(stderr, "Falha ao iniciar Halvora: %s\n", bridge.error().message().c_str());
    return 1;
  }
  const std::string url = (*bridge)->page_url();
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  if (auto file = read_set_var(env, "TERVIK_UI_BRIDGE_FILE")) {
    if (!write_private_file(*file, url + "\n")) {
      std::fprintf(stderr, "Falha ao iniciar Halvora: cannot write %s\n", file->c_str());
      return 1;
    }
  }
  log::info(client::kLogTarget, "tervik-ui bridge ready", {log::field("port", (*bridge)->port())});
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*bridge)->stop();
    io.stop();
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  return 0;
}
